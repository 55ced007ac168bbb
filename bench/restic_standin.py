#!/usr/bin/python3 -B
"""A stand-in for restic that the agent runs in place of the real one: it
answers the version check, and a backup prints TAVO_STANDIN_LINES status
lines (200,000 unless set) in restic's --json form and a summary, then ends
with success without reading anything. bench.py measures the agent's memory
while it reads them."""

import os
import sys

args = sys.argv[1:]
if args[:1] == ["version"]:
    print("restic 0.17.3 compiled with go1.22.0 on linux/amd64")
    sys.exit(0)
if "backup" not in args:
    sys.exit(f"restic stand-in: only the version check and backups: {args}")

lines = int(os.environ.get("TAVO_STANDIN_LINES", "200000"))
out = sys.stdout
for i in range(lines):
    out.write(
        f'{{"message_type":"status","seconds_elapsed":{i // 1000},'
        f'"seconds_remaining":{(lines - i) // 1000},"percent_done":{i / lines},'
        f'"total_files":{lines},"files_done":{i},"total_bytes":{lines * 4096},'
        f'"bytes_done":{i * 4096},"current_files":["/srv/data/d{i // 100:04}/f{i:06}"]}}\n')
out.write(
    f'{{"message_type":"summary","files_new":{lines},"files_changed":0,"files_unmodified":0,'
    f'"dirs_new":{lines // 100},"dirs_changed":0,"dirs_unmodified":0,"data_blobs":{lines},'
    f'"tree_blobs":{lines // 100},"data_added":{lines * 4096},"total_files_processed":{lines},'
    f'"total_bytes_processed":{lines * 4096},"total_duration":1.5,'
    f'"snapshot_id":"{"0123456789abcdef" * 4}"}}\n')
out.flush()
