#!/usr/bin/env python3
"""Writes a Markdown document of about N pages: per page a heading, paragraphs with bold and
italic words, a bulleted and a numbered list, and a table. Deterministic for a given seed.
Usage: make_markdown.py PAGES SEED OUT"""
import random
import sys

WORDS = ("report sales quarter growth market customer product service team review budget plan "
         "result figure table value change rate cost price region office project goal risk data "
         "analysis summary detail section period total average increase decrease forecast").split()


def sentence(rng, n):
    words = [rng.choice(WORDS) for _ in range(n)]
    for i in range(len(words)):
        r = rng.random()
        if r < 0.04:
            words[i] = "**" + words[i] + "**"
        elif r < 0.08:
            words[i] = "*" + words[i] + "*"
    return " ".join(words).capitalize() + "."


def page(rng, number):
    out = [f"## Section {number}: {rng.choice(WORDS)} {rng.choice(WORDS)}", ""]
    for _ in range(2):
        out += [" ".join(sentence(rng, rng.randint(8, 16)) for _ in range(5)), ""]
    out += [f"- {sentence(rng, 6)}" for _ in range(3)] + [""]
    out += [f"{i}. {sentence(rng, 7)}" for i in range(1, 4)] + [""]
    out += ["| Item | Q1 | Q2 | Note |", "|---|---|---|---|"]
    out += [f"| {rng.choice(WORDS)} | {rng.randint(1, 999)} | {rng.randint(1, 999)} | {sentence(rng, 4)} |"
            for _ in range(4)] + [""]
    return "\n".join(out)


def main():
    pages, seed, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write(f"# Report {seed}\n\n")
        for n in range(1, pages + 1):
            f.write(page(rng, n) + "\n")


main()
