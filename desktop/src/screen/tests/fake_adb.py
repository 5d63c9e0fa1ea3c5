#!/usr/bin/python3
# A stand-in for adb in tests: records each argument vector and answers from
# a scenario. Run through a link named "adb" in a test's folder, which holds:
#   scenario.json  {"state": {...}, "rules": [{"args": [...], "when": {...}, "replies": [...]}]}
#   state.json     the scenario's state as the calls change it
#   calls.jsonl    one JSON array of arguments per call
# A rule matches when its "args" equal the call's ("*" matches any one
# argument) and its "when" entries equal the state's. Its replies are used in
# turn, the last one repeatedly. A reply: "out", "err" (texts; ${key} takes a
# state value), "out_hex" (raw bytes), "code" (exit status), "sleep"
# (seconds), "signal" (ends itself with it), "set" (state changes).
import json, os, signal, string, sys, time

here = os.path.dirname(os.path.abspath(sys.argv[0]))
args = sys.argv[1:]

with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps(args) + "\n")

with open(os.path.join(here, "scenario.json")) as f:
    scenario = json.load(f)
state_path = os.path.join(here, "state.json")
try:
    with open(state_path) as f:
        saved = json.load(f)
except FileNotFoundError:
    saved = {"state": scenario.get("state", {}), "used": {}}
state, used = saved["state"], saved["used"]


def matches(rule):
    want = rule["args"]
    if len(want) != len(args) or any(w != "*" and w != a for w, a in zip(want, args)):
        return False
    return all(state.get(k) == v for k, v in rule.get("when", {}).items())


for i, rule in enumerate(scenario["rules"]):
    if matches(rule):
        n = used.get(str(i), 0)
        used[str(i)] = n + 1
        replies = rule["replies"]
        reply = replies[min(n, len(replies) - 1)]
        break
else:
    sys.stderr.write("fake adb: no rule for %s\n" % json.dumps(args))
    sys.exit(1)

state.update(reply.get("set", {}))
with open(state_path + ".tmp", "w") as f:
    json.dump({"state": state, "used": used}, f)
os.replace(state_path + ".tmp", state_path)

values = {k: str(v) for k, v in state.items()}
sys.stdout.write(string.Template(reply.get("out", "")).safe_substitute(values))
if "out_hex" in reply:
    sys.stdout.flush()
    sys.stdout.buffer.write(bytes.fromhex(reply["out_hex"]))
sys.stdout.flush()
sys.stderr.write(string.Template(reply.get("err", "")).safe_substitute(values))
sys.stderr.flush()
if "sleep" in reply:
    time.sleep(reply["sleep"])
if "signal" in reply:
    os.kill(os.getpid(), getattr(signal, reply["signal"]))
sys.exit(reply.get("code", 0))
