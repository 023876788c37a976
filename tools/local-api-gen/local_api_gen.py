#!/usr/bin/env python3
"""Makes the code of the local API from its one table (service/api/local_api.json).

    local_api_gen.py TABLE routes HEADER SOURCE   tallyd's route tables (C++; SOURCE includes
                                                  HEADER as service/api/local_api_routes.h)
    local_api_gen.py TABLE bound INCLUDE          velmora's bound operations (C++ fragment)
    local_api_gen.py TABLE page OUT_JS            the page's table of operations
    local_api_gen.py TABLE check-page JS          fails when JS is not what `page` makes

The table is checked first; a mistake is reported as "TABLE: ..." with status 1, and nothing
is written. Python 3 standard library only.
"""

import json
import os
import re
import sys

ARG_TYPES = ("string", "integer", "folders")
ANSWERS = ("envelope", "bool", "string", "settings")
METHODS = ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
PATH = re.compile(r"^(/([A-Za-z0-9_.~-]+|\{[A-Za-z_][A-Za-z0-9_]*\}))+$")
GENERATED = "Generated from service/api/local_api.json by tools/local-api-gen; do not edit."
PAGE_TABLE = "desktop/frontend/src/generated/operations.js"


class TableError(Exception):
    pass


def _fields(where, entry, required, optional=()):
    if not isinstance(entry, dict):
        raise TableError(f"{where}: an object is expected")
    missing = [k for k in required if k not in entry]
    if missing:
        raise TableError(f"{where}: {', '.join(missing)} missing")
    unknown = sorted(set(entry) - set(required) - set(optional))
    if unknown:
        raise TableError(f"{where}: unknown field {', '.join(unknown)}")


def _route(where, entry, paths, handlers):
    path, handler, methods = entry["path"], entry["handler"], entry["methods"]
    if not isinstance(path, str) or not PATH.match(path):
        raise TableError(f"{where}: path {path!r} is not an absolute path of plain segments")
    if path in paths:
        raise TableError(f"{where}: path {path} appears twice")
    paths.add(path)
    if not isinstance(handler, str) or not IDENTIFIER.match(handler):
        raise TableError(f"{where}: handler {handler!r} is not a C++ name")
    if handler in handlers:
        raise TableError(f"{where}: handler {handler} appears twice")
    handlers.add(handler)
    if methods != "any":
        if (not isinstance(methods, list) or not methods
                or any(m not in METHODS for m in methods) or len(set(methods)) != len(methods)):
            raise TableError(f"{where}: methods must be \"any\" or a list of distinct methods "
                             f"of {', '.join(METHODS)}")
    if not isinstance(entry.get("answers_from_memory", False), bool):
        raise TableError(f"{where}: answers_from_memory must be true or false")
    return {"path": path, "handler": handler, "methods": [] if methods == "any" else methods,
            "answers_from_memory": entry.get("answers_from_memory", False)}


def load(path):
    """The checked table: {"operations": [...], "launcher": [...]}."""
    try:
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
    except (OSError, ValueError) as e:
        raise TableError(f"cannot read it: {e}") from e
    _fields("the table", table, ("local_api", "launcher"), ("about",))
    operations, names = [], set()
    paths, handlers = set(), set()
    for i, entry in enumerate(table["local_api"]):
        name = entry.get("name") if isinstance(entry, dict) else None
        if not isinstance(name, str) or not IDENTIFIER.match(name):
            raise TableError(f"local_api[{i}]: name {name!r} is not a C++ name")
        where = f"local_api[{i}] ({name})"
        _fields(where, entry, ("name", "args", "answer"),
                ("path", "methods", "handler", "answers_from_memory"))
        if name in names:
            raise TableError(f"{where}: the name appears twice")
        names.add(name)
        if entry["answer"] not in ANSWERS:
            raise TableError(f"{where}: answer {entry['answer']!r} is not one of "
                             f"{', '.join(ANSWERS)}")
        if not isinstance(entry["args"], list):
            raise TableError(f"{where}: args must be a list")
        args, arg_names = [], set()
        for j, arg in enumerate(entry["args"]):
            _fields(f"{where} argument {j + 1}", arg, ("name", "type"))
            if not isinstance(arg["name"], str) or not IDENTIFIER.match(arg["name"]):
                raise TableError(f"{where} argument {j + 1}: name {arg['name']!r} is not a name")
            if arg["name"] in arg_names:
                raise TableError(f"{where}: argument {arg['name']} appears twice")
            arg_names.add(arg["name"])
            if arg["type"] not in ARG_TYPES:
                raise TableError(f"{where} argument {j + 1} ({arg['name']}): type "
                                 f"{arg['type']!r} is not one of {', '.join(ARG_TYPES)}")
            args.append({"name": arg["name"], "type": arg["type"]})
        op = {"name": name, "args": args, "answer": entry["answer"], "route": None}
        forwarded = "path" in entry
        if forwarded != (entry["answer"] == "envelope"):
            raise TableError(f"{where}: an operation has a path exactly when it answers the "
                             "service's envelope")
        if forwarded:
            _fields(where, entry, ("name", "args", "answer", "path", "methods", "handler"),
                    ("answers_from_memory",))
            op["route"] = _route(where, entry, paths, handlers)
        elif any(k in entry for k in ("methods", "handler", "answers_from_memory")):
            raise TableError(f"{where}: methods, handler and answers_from_memory belong to an "
                             "operation with a path")
        operations.append(op)
    launcher, launcher_paths, launcher_handlers = [], set(), set()
    for i, entry in enumerate(table["launcher"]):
        where = f"launcher[{i}]"
        _fields(where, entry, ("path", "methods", "handler"), ("answers_from_memory",))
        launcher.append(_route(where, entry, launcher_paths, launcher_handlers))
    return {"operations": operations, "launcher": launcher}


def _cxx_string(text):
    return json.dumps(text, ensure_ascii=False)  # the same escapes as C++ for these names


def _cxx_route(route, handler_class, bound, wrap=None):
    methods = "{" + ", ".join(_cxx_string(m) for m in route["methods"]) + "}"
    handler = f"{bound}(&{handler_class}::{route['handler']})"
    if wrap:
        handler = wrap.format(handler)
    flag = "true" if route["answers_from_memory"] else "false"
    return f"      {{{_cxx_string(route['path'])}, {methods}, {handler}, {flag}}},\n"


def routes_header():
    return f"""// {GENERATED}
// The route tables of tallyd's two listeners; each route calls the handler of its name.
#pragma once

#include <vector>

#include "service/api/app_launcher.h"
#include "service/api/local_api.h"
#include "service/http/router.h"

namespace tally::api {{

// The local API's routes, bound to `api` (which must outlive them).
std::vector<httpd::Route> LocalApiRoutes(LocalApi& api);

// The launcher endpoint's routes, bound to `launcher` (which must outlive them), each behind
// Cors for the launcher's allowed origins.
std::vector<httpd::Route> LauncherRoutes(AppLauncher& launcher);

}}  // namespace tally::api
"""


def routes_source(table):
    local = "".join(_cxx_route(op["route"], "LocalApi", "bind")
                    for op in table["operations"] if op["route"])
    launcher = "".join(_cxx_route(r, "AppLauncher", "bind", "httpd::Cors(origins, {})")
                       for r in table["launcher"])
    return f"""// {GENERATED}
#include "service/api/local_api_routes.h"

#include <string>

#include "service/http/middleware.h"

namespace tally::api {{
namespace {{

template <typename Api>
auto Binder(Api& api) {{
  return [&api](void (Api::*handler)(const httpd::HttpRequest&, httpd::HttpResponse&)) {{
    return httpd::Handler([&api, handler](const httpd::HttpRequest& req,
                                          httpd::HttpResponse& res) {{ (api.*handler)(req, res); }});
  }};
}}

}}  // namespace

std::vector<httpd::Route> LocalApiRoutes(LocalApi& api) {{
  auto bind = Binder(api);
  return {{
{local}  }};
}}

std::vector<httpd::Route> LauncherRoutes(AppLauncher& launcher) {{
  auto bind = Binder(launcher);
  const std::vector<std::string>& origins = launcher.allowed_origins();
  return {{
{launcher}  }};
}}

}}  // namespace tally::api
"""


CXX_ARG = {"string": "kString", "integer": "kInteger", "folders": "kFolders"}
CXX_ANSWER = {"envelope": "kEnvelope", "bool": "kBool", "string": "kString",
              "settings": "kSettings"}


def bound_include(table):
    lines = [f"// {GENERATED}\n",
             "// Included by desktop/app/bound_operations.cc: every operation of App, in order.\n"]
    for op in table["operations"]:
        kinds = ", ".join([f"Answer::{CXX_ANSWER[op['answer']]}"]
                          + [f"Arg::{CXX_ARG[a['type']]}" for a in op["args"]])
        names = ", ".join(_cxx_string(a["name"]) for a in op["args"])
        lines.append(f"Bind<{kinds}>({_cxx_string(op['name'])}, &App::{op['name']}, "
                     f"{{{names}}}),\n")
    return "".join(lines)


def _js_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def page_table(table):
    out = [f"// {GENERATED}\n", "export const OPERATIONS = Object.freeze([\n"]
    for op in table["operations"]:
        args = [f"{{ name: {_js_string(a['name'])}, type: {_js_string(a['type'])} }}, "
                for a in op["args"]]
        tail = f"], answer: {_js_string(op['answer'])} }},"
        if args:
            args[-1] = args[-1][:-2] + tail
        pieces = [f"{{ name: {_js_string(op['name'])}, args: ["] + (args or [tail])
        # One line per operation, wrapped after an argument where it would pass 100 columns.
        line = "  " + pieces[0]
        for piece in pieces[1:]:
            if len(line) + len(piece.rstrip()) > 100 and line.strip():
                out.append(line.rstrip() + "\n")
                line = "    "
            line += piece
        out.append(line.rstrip() + "\n")
    out.append("])\n")
    return "".join(out)


def write(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    table_path, command, outputs = argv[1], argv[2], argv[3:]
    expected = {"routes": 2, "bound": 1, "page": 1, "check-page": 1}
    if command not in expected or len(outputs) != expected[command]:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        table = load(table_path)
    except TableError as e:
        print(f"{table_path}: {e}", file=sys.stderr)
        return 1
    if command == "routes":
        write(outputs[0], routes_header())
        write(outputs[1], routes_source(table))
    elif command == "bound":
        write(outputs[0], bound_include(table))
    elif command == "page":
        write(outputs[0], page_table(table))
    else:
        try:
            with open(outputs[0], encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != page_table(table):
            root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            rel = [os.path.relpath(os.path.abspath(p), root)
                   for p in (__file__, table_path, outputs[0])]
            print(f"{outputs[0]} is {'missing' if current is None else 'stale'}: it does not "
                  f"match {table_path}. Make it again with:\n"
                  f"  cd {root} && python3 {rel[0]} {rel[1]} page {rel[2]}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
