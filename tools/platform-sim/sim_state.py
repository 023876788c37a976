"""Shared state of a running simulator: the scenario, the request record and the counters.

Every member is guarded by one lock; request threads read a scenario snapshot (scenarios
are replaced, never changed in place) and append records.
"""

import base64
import hashlib
import json
import threading
import time

from sim_scenario import merge_patch, validate


class State:
    def __init__(self, scenario, record_path=None, keep_file_bytes=True):
        self._lock = threading.Lock()
        self._scenario = validate(scenario)
        self._record_file = open(record_path, "a", encoding="utf-8") if record_path else None
        self._keep_bytes = keep_file_bytes
        self._records = []  # guarded by _lock
        self._seq = 0
        self._connection_seq = 0
        self._reset_counters()

    def _reset_counters(self):
        self._handshakes = 0
        self._handshake_failures = 0
        self._call_connections = 0
        self._calls = {}
        self._upload_turns = {}  # file name -> uploads of it so far

    def close(self):
        with self._lock:
            if self._record_file:
                self._record_file.close()
                self._record_file = None

    # Scenario.
    def scenario(self):
        with self._lock:
            return self._scenario

    def replace_scenario(self, scn):
        validate(scn)
        with self._lock:
            self._scenario = scn
            return scn

    def patch_scenario(self, patch):
        """Applies a JSON merge patch; raises ScenarioError and keeps the old one when the
        result is not servable."""
        with self._lock:
            merged = merge_patch(self._scenario, patch)
            validate(merged)
            self._scenario = merged
            return merged

    # Connections.
    def new_connection(self):
        """Counts one completed TLS handshake and returns the connection's number."""
        with self._lock:
            self._handshakes += 1
            self._connection_seq += 1
            return self._connection_seq

    def handshake_failed(self):
        with self._lock:
            self._handshake_failures += 1

    # Requests.
    def record(self, *, connection, first_on_connection, method, path, query, headers, form,
               parts, answer):
        """Stores one platform request and returns its record."""
        rec_parts = []
        for p in parts:
            item = {
                "name": p["name"],
                "filename": p["filename"],
                "content_type": p["content_type"],
                "size": len(p["data"]),
                "sha256": hashlib.sha256(p["data"]).hexdigest(),
            }
            if self._keep_bytes:
                item["data_b64"] = base64.b64encode(p["data"]).decode("ascii")
            rec_parts.append(item)
        with self._lock:
            self._seq += 1
            rec = {
                "seq": self._seq,
                "time": time.time(),
                "connection": connection,
                "method": method,
                "path": path,
                "query": query,
                "headers": headers,
                "form": form,
                "parts": rec_parts,
                "answer": answer,
            }
            self._records.append(rec)
            self._calls[path] = self._calls.get(path, 0) + 1
            if first_on_connection:
                self._call_connections += 1
            if self._record_file:
                self._record_file.write(json.dumps(rec, ensure_ascii=False) + "\n")
                self._record_file.flush()
            return rec

    def upload_turn(self, filename):
        """How many uploads of `filename` came before this one (from 0), counting this one."""
        with self._lock:
            turn = self._upload_turns.get(filename, 0)
            self._upload_turns[filename] = turn + 1
            return turn

    def records(self, path=None, since=0):
        with self._lock:
            return [r for r in self._records
                    if r["seq"] > since and (path is None or r["path"] == path)]

    def clear_records(self):
        with self._lock:
            self._records = []

    def stats(self):
        with self._lock:
            return {
                "handshakes": self._handshakes,
                "handshake_failures": self._handshake_failures,
                "call_connections": self._call_connections,
                "calls": dict(self._calls),
                "calls_total": sum(self._calls.values()),
                "uploads": self._calls.get("/throwsinglepack", 0),
            }

    def reset(self):
        with self._lock:
            self._records = []
            self._reset_counters()
