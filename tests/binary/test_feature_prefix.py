"""The feature-name prefix is a build setting: descriptions built with
another prefix carry it on every feature and differ in nothing else, and
every document is well-formed XML."""
import os
import re
import sys
import xml.etree.ElementTree as ET

from vesk_binary import report_failures, run_aarch64


def documents(program):
    result = run_aarch64(program)
    if result.returncode != 0:
        raise SystemExit("%s failed: %r" % (program, result.stderr))
    parts = re.split(r"^== (\S+)\n", result.stdout.decode(), flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def main():
    default_prefix = os.environ["VESK_DEFAULT_FEATURE_PREFIX"]
    alt_prefix = os.environ["VESK_ALT_FEATURE_PREFIX"]
    default = documents(os.environ["VESK_TDESC_DUMP"])
    alt = documents(os.environ["VESK_TDESC_DUMP_ALT"])
    failures = []
    if sorted(default) != sorted(alt) or len(default) < 2:
        failures.append("documents differ: %s / %s" % (sorted(default), sorted(alt)))
    for name in sorted(default):
        for prefix, text in ((default_prefix, default[name]), (alt_prefix, alt.get(name, ""))):
            try:
                root = ET.fromstring(text.split("\n", 1)[1])
            except ET.ParseError as exc:
                failures.append("%s (%s): not XML: %s" % (name, prefix, exc))
                continue
            features = [f.get("name") for f in root.iter("feature")]
            family = ".arm." if name == "arm" else ".aarch64."
            if not features or any(not f.startswith(prefix + family) for f in features):
                failures.append("%s (%s): features %s" % (name, prefix, features))
        if alt.get(name, "").replace(alt_prefix + ".", default_prefix + ".") != default[name]:
            failures.append("%s: documents differ beyond the prefix" % name)
    return report_failures("feature prefix", failures)


if __name__ == "__main__":
    sys.exit(main())
