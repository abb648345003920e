#!/usr/bin/env python3
"""A scripted driver agent for the back end's tests: speaks the line protocol
on stdin/stdout and misbehaves on request.

    fake_agent.py MODE LOG

MODE  ok           a well-behaved agent
      proto2       answers hello with protocol 2
      wrong-name   answers hello as another agent
      bad-hello    answers hello with a protocol that is not a number
      stderr-exit  writes 20000 bytes and a reason to stderr, then exits
LOG   every request line is appended to this file ("start" when started).

With MODE ok, the statement ("sql") steers the answer:
      ... ROWS n   a query answers n rows (columns i, s), at most maxRows,
                   "truncated" when there were more
      FAIL text    "ok": false with "error": "boom: text"
      SLOW         the answer comes 1.5 s late
      EXIT         the agent exits without answering
      GARBAGE      garbage lines first, then the answer
      TEXTS        rows whose first cell is text, empty, a number or null
"""
import json
import sys
import threading
import time

mode, log = sys.argv[1], sys.argv[2]
out_lock = threading.Lock()


def record(line):
    with open(log, "a") as f:
        f.write(line.rstrip("\n") + "\n")


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def result_for(op, args):
    sql = (args or {}).get("sql", "")
    if op == "hello":
        if mode == "proto2":
            return {"agent": "kelv-agent-jdbc", "version": "9", "protocol": 2}
        if mode == "wrong-name":
            return {"agent": "someone-else", "version": "1", "protocol": 1}
        if mode == "bad-hello":
            return {"agent": "kelv-agent-jdbc", "version": "1", "protocol": "1"}
        return {"agent": "kelv-agent-jdbc", "version": "test", "protocol": 1}
    if op == "open":
        return {"handle": "h-" + args.get("db", "")}
    if op in ("close", "ping"):
        return {}
    if op == "metaDatabases":
        return {"names": ["d1", "d2"]}
    if op == "metaTables":
        return {"names": ["t_" + args.get("schema", "")]}
    if op == "metaColumns":
        return {"columns": [{"name": "id", "type": "int", "nullable": False, "key": "PRI"},
                            {"name": args.get("table", ""), "type": "text", "nullable": True,
                             "default": "x", "comment": "c"}]}
    if op == "query":
        if sql.startswith("TEXTS"):
            return {"columns": ["name", "other"],
                    "rows": [{"name": "a"}, {"name": ""}, {"name": 3}, {"name": None}, {"other": "z"}, {"name": "b"}],
                    "truncated": False}
        n = 1
        words = sql.split()
        if "ROWS" in words:
            n = int(words[words.index("ROWS") + 1])
        cap = args.get("maxRows", 0)
        rows = [{"i": i, "s": "r%d" % i} for i in range(min(n, cap))]
        return {"columns": ["i", "s"], "rows": rows, "truncated": n > cap}
    if op == "exec":
        return {"affectedRows": 7}
    raise ValueError("unknown op " + op)


def answer(req):
    rid, op, args = req["id"], req["op"], req.get("args")
    sql = (args or {}).get("sql", "")
    sql = sql.replace("SELECT ", "", 1) if sql.startswith("SELECT ") else sql
    if sql.startswith("EXIT"):
        sys.stdout.flush()
        import os
        os._exit(3)
    if sql.startswith("FAIL"):
        send({"id": rid, "ok": False, "error": "boom: " + sql[5:]})
        return
    if sql.startswith("GARBAGE"):
        with out_lock:
            sys.stdout.write("not json at all\n\n[1,2]\n{\"id\":\"seven\",\"ok\":true}\n")
            sys.stdout.write(json.dumps({"id": rid + 1000, "ok": True, "result": {}}) + "\n")
            sys.stdout.flush()
    if sql.startswith("SLOW"):
        res = result_for(op, args)
        threading.Timer(1.5, lambda: send({"id": rid, "ok": True, "result": res})).start()
        return
    send({"id": rid, "ok": True, "result": result_for(op, args)})


def main():
    record("start")
    if mode == "stderr-exit":
        sys.stderr.write("x" * 20000 + "\nreason: the driver jar is missing\n")
        sys.stderr.flush()
        sys.exit(2)
    for line in sys.stdin:
        record(line)
        try:
            req = json.loads(line)
        except ValueError:
            continue
        answer(req)


main()
