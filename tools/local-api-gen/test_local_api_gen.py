"""The local API's generator: the tree's own table and page table, the mistakes a table edit
can make, and the check that fails the build on a stale page table."""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GEN = os.path.join(HERE, "local_api_gen.py")
TABLE = os.path.join(ROOT, "service", "api", "local_api.json")
PAGE_TABLE = os.path.join(ROOT, "desktop", "frontend", "src", "generated", "operations.js")


def run(*args):
    return subprocess.run([sys.executable, GEN, *args], capture_output=True, text=True,
                          timeout=60)


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(TABLE, encoding="utf-8") as f:
            self.table = json.load(f)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write_table(self, table):
        with open(self.path("table.json"), "w", encoding="utf-8") as f:
            json.dump(table, f, ensure_ascii=False)
        return self.path("table.json")

    def op(self, table, name):
        return next(o for o in table["local_api"] if o["name"] == name)

    def test_the_committed_page_table_is_the_one_the_table_makes(self):
        done = run(TABLE, "check-page", PAGE_TABLE)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_stale_or_missing_page_table_fails_and_says_how_to_make_it(self):
        changed = copy.deepcopy(self.table)
        self.op(changed, "RetryFailedFiles")["args"].pop()
        for case, table, page in (("stale", self.write_table(changed), PAGE_TABLE),
                                  ("missing", TABLE, self.path("nowhere.js"))):
            with self.subTest(case):
                done = run(table, "check-page", page)
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"{page} is {case}", done.stderr)
                command = done.stderr.splitlines()[-1].strip()
                self.assertRegex(command, r"^cd \S+ && python3 tools/local-api-gen/local_api_gen.py "
                                          r"\S+ page \S+$")
        # The command it prints makes a table the check then passes.
        made = self.path("made.js")
        self.assertEqual(run(self.write_table(changed), "page", made).returncode, 0)
        self.assertEqual(run(self.path("table.json"), "check-page", made).returncode, 0)
        with open(made, encoding="utf-8") as f:
            self.assertIn("{ name: 'RetryFailedFiles', args: [{ name: 'token', type: 'string' }],"
                          " answer: 'envelope' },", f.read())

    def test_table_mistakes_are_refused_naming_the_entry(self):
        def edit(fn):
            table = copy.deepcopy(self.table)
            fn(table)
            return table

        def op(name):
            return lambda t: self.op(t, name)

        cases = [
            ("unknown argument type",
             lambda t: op("QueryZipFiles")(t)["args"][1].update(type="number"),
             "local_api[12] (QueryZipFiles) argument 2 (page): type 'number' is not one of"),
            ("unknown answer", lambda t: op("GetAppToken")(t).update(answer="text"),
             "local_api[1] (GetAppToken): answer 'text' is not one of"),
            ("name twice", lambda t: op("GetFolders")(t).update(name="QueryUserSettings"),
             "local_api[5] (QueryUserSettings): the name appears twice"),
            ("path twice", lambda t: op("GetFolders")(t).update(path="/queryUserSettings"),
             "local_api[5] (GetFolders): path /queryUserSettings appears twice"),
            ("handler twice", lambda t: op("GetFolders")(t).update(handler="HandleSetFolders"),
             "local_api[6] (SetFolders): handler HandleSetFolders appears twice"),
            ("envelope without a path", lambda t: op("GetFolders")(t).pop("path"),
             "local_api[5] (GetFolders): an operation has a path exactly when it answers"),
            ("path without a handler", lambda t: op("GetFolders")(t).pop("handler"),
             "local_api[5] (GetFolders): handler missing"),
            ("route field on a local operation",
             lambda t: op("NotifyFailures")(t).update(answers_from_memory=True),
             "local_api[15] (NotifyFailures): methods, handler and answers_from_memory belong"),
            ("unknown method", lambda t: op("GetFolders")(t).update(methods=["FETCH"]),
             "local_api[5] (GetFolders): methods must be \"any\" or a list"),
            ("no method", lambda t: op("GetFolders")(t).update(methods=[]),
             "local_api[5] (GetFolders): methods must be \"any\" or a list"),
            ("path not absolute", lambda t: t["launcher"][0].update(path="isAppInstalled"),
             "launcher[0]: path 'isAppInstalled' is not an absolute path"),
            ("handler not a C++ name", lambda t: t["launcher"][1].update(handler="launch me"),
             "launcher[1]: handler 'launch me' is not a C++ name"),
            ("flag not a boolean", lambda t: op("IsWatching")(t).update(answers_from_memory=1),
             "local_api[7] (IsWatching): answers_from_memory must be true or false"),
            ("misspelt field", lambda t: op("IsWatching")(t).update(answer_from_memory=True),
             "local_api[7] (IsWatching): unknown field answer_from_memory"),
            ("argument twice", lambda t: op("QueryZipFiles")(t)["args"][2].update(name="page"),
             "local_api[12] (QueryZipFiles): argument page appears twice"),
        ]
        for name, fn, error in cases:
            with self.subTest(name):
                table = self.write_table(edit(fn))
                for command, outputs in (("routes", ["r.h", "r.cc"]), ("bound", ["b.inc"]),
                                         ("page", ["p.js"]), ("check-page", [PAGE_TABLE])):
                    done = run(table, command, *[self.path(o) if o != PAGE_TABLE else o
                                                 for o in outputs])
                    self.assertEqual(done.returncode, 1, command)
                    self.assertTrue(done.stderr.startswith(f"{table}: {error}"), done.stderr)
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["table.json"])

    def test_the_routes_and_the_bound_table_follow_the_table(self):
        changed = copy.deepcopy(self.table)
        # A new forwarded operation: one entry makes its route and its bound operation.
        changed["local_api"].append({
            "name": "PauseFolder", "path": "/pauseFolder", "methods": ["POST"],
            "handler": "pauseFolderHandler", "answers_from_memory": True,
            "args": [{"name": "token", "type": "string"}, {"name": "folders", "type": "folders"}],
            "answer": "envelope"})
        table = self.write_table(changed)
        self.assertEqual(run(table, "routes", self.path("r.h"), self.path("r.cc")).returncode, 0)
        self.assertEqual(run(table, "bound", self.path("b.inc")).returncode, 0)
        with open(self.path("r.cc"), encoding="utf-8") as f:
            routes = f.read()
        with open(self.path("b.inc"), encoding="utf-8") as f:
            bound = f.read()
        self.assertIn('{"/pauseFolder", {"POST"}, bind(&LocalApi::pauseFolderHandler), true},',
                      routes)
        self.assertIn('{"/isAppInstalled", {}, httpd::Cors(origins, '
                      'bind(&AppLauncher::HandleIsAppInstalled)), true},', routes)
        self.assertIn('{"/queryZipFiles", {"POST", "GET"}, '
                      'bind(&LocalApi::HandleArchives), false},', routes)
        self.assertIn('Bind<Answer::kEnvelope, Arg::kString, Arg::kFolders>("PauseFolder", '
                      '&App::PauseFolder, {"token", "folders"}),', bound)
        # Every operation of App is bound, in the table's order; only forwarded ones are routes.
        names = [line.split('"')[1] for line in bound.splitlines() if line.startswith("Bind<")]
        self.assertEqual(names, [o["name"] for o in changed["local_api"]])
        self.assertEqual(routes.count("bind(&LocalApi::"),
                         sum(1 for o in changed["local_api"] if "path" in o))


if __name__ == "__main__":
    unittest.main()
