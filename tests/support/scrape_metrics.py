#!/usr/bin/env python3
"""Scrapes one metrics URL the way a Prometheus server would and prints what
the official text parser made of it, as one JSON object:

  {"status": 200, "content_type": "...",
   "families": {"name": {"type": "counter", "help": "..."}},
   "samples": [["name", {"label": "value"}, 1.0], ...]}

Exits 1 with the parser's error when the exposition does not parse."""
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main() -> int:
    with urllib.request.urlopen(sys.argv[1], timeout=10) as response:
        status = response.status
        content_type = response.headers.get("Content-Type", "")
        body = response.read().decode("utf-8")
    families = {}
    samples = []
    try:
        for family in text_string_to_metric_families(body):
            families[family.name] = {"type": family.type, "help": family.documentation}
            for s in family.samples:
                samples.append([s.name, s.labels, s.value])
    except ValueError as e:
        print(f"unparsable exposition: {e}\n{body}", file=sys.stderr)
        return 1
    json.dump({"status": status, "content_type": content_type, "families": families, "samples": samples}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
