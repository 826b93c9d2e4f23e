#!/usr/bin/env python3
"""Reads the engine's final-flow BPF maps (through bpftool).

final_flow_map.py PROGRAM_ID generation   the installed generation (0: none)
final_flow_map.py PROGRAM_ID keys tcp|udp  entries of the installed generation
final_flow_map.py PROGRAM_ID passed        packets the program sent on
final_flow_map.py installed                engines' programs on this host with a
                                           generation installed
"""
import json
import subprocess
import sys


def bpftool(*args):
    return json.loads(subprocess.run(["bpftool", "-j", *args], check=True,
                                     capture_output=True, text=True).stdout)


def maps(program):
    ids = bpftool("prog", "show", "id", program).get("map_ids", [])
    return {bpftool("map", "show", "id", str(i))["name"]: str(i) for i in ids}


def number(hex_bytes):
    return int.from_bytes(bytes(int(b, 16) for b in hex_bytes), "little")


def generation_of(by_name):
    return number(bpftool("map", "dump", "id", by_name["zel_generation"])[0]["value"])


def main():
    if sys.argv[1:] == ["installed"]:
        programs = [p["id"] for p in bpftool("prog", "show") if p.get("name") == "zel_final_flows"]
        print(sum(1 for p in programs if generation_of(maps(str(p))) != 0))
        return
    program, what = sys.argv[1], sys.argv[2]
    by_name = maps(program)
    generation = generation_of(by_name)
    if what == "generation":
        print(generation)
    elif what == "keys":
        protocol = {"tcp": 6, "udp": 17}[sys.argv[3]]
        n = 0
        for entry in bpftool("map", "dump", "id", by_name["zel_flows"]):
            key, value = entry["key"], entry["value"]
            if number(key[12:16]) == protocol and generation != 0 and number(value[0:4]) == generation:
                n += 1
        print(n)
    elif what == "passed":
        entry = bpftool("map", "dump", "id", by_name["zel_passed"])[0]
        print(sum(number(v["value"]) for v in entry["values"]))
    else:
        sys.exit(f"unknown question {what}")


if __name__ == "__main__":
    main()
