"""Checks the edit schemas with a real draft 2020-12 validator.

Reads one JSON file: a list of cases {"id", "schema", "instance", "valid"}.
Every schema must be a valid draft 2020-12 schema, and every instance must
validate exactly when "valid" says so (the edit reader's verdict).
Prints one line per disagreement and exits 1 when there is any.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    faults = []
    checked = set()
    for case in cases:
        schema = case["schema"]
        if case["id"] not in checked:
            try:
                Draft202012Validator.check_schema(schema)
            except Exception as e:  # noqa: BLE001 - any refusal is a fault
                faults.append(f"{case['id']}: schema is not valid: {e}")
            checked.add(case["id"])
        errors = list(Draft202012Validator(schema).iter_errors(case["instance"]))
        if bool(case["valid"]) == bool(errors):
            verdict = "valid" if case["valid"] else "invalid"
            detail = errors[0].message if errors else "accepted"
            faults.append(f"{case['id']}: {json.dumps(case['instance'])} should be {verdict}: {detail}")
    for line in faults:
        print(line)
    print(f"{len(cases)} cases, {len(checked)} schemas, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
