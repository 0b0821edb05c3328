"""The user's guide against the README's table of features: the guide's list
of what the library does not do names none of the table's features, and the
guide's "What is in the library" has an entry (**Feature**) for each. So the
two cannot contradict each other again.

  guide_features.py README GUIDE
"""
import re
import sys


def section(text, title, source):
    found = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not found:
        sys.exit(f"FAIL: {source} has no section '## {title}'")
    return found.group(1)


def main():
    readme_path, guide_path = sys.argv[1:3]
    readme = open(readme_path, encoding="utf-8").read()
    guide = open(guide_path, encoding="utf-8").read()
    rows = re.findall(r"^\| ([^|]+?) \|", section(readme, "What it does", readme_path), re.M)
    features = [r for r in rows if r not in ("feature",) and not set(r) <= set("-")]
    if len(features) < 5:
        sys.exit(f"FAIL: the README's table lists only {features}")
    missing = section(guide, "What the library does not do on Linux", guide_path).lower()
    inside = section(guide, "What is in the library", guide_path)
    failures = []
    for feature in features:
        if re.search(rf"(?<![\w/]){re.escape(feature.lower())}(?![\w/])", missing):
            failures.append(f"the guide says the library does not do '{feature}', which the README lists")
        if f"**{feature}**" not in inside:
            failures.append(f"the guide's 'What is in the library' has no entry **{feature}**")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        sys.exit(1)
    print(f"ok: the guide and the README agree on {len(features)} features")


if __name__ == "__main__":
    main()
