# Shared by the bench scripts (sourced, POSIX sh).

# The program to time: TARGET itself, or, when TARGET is a build folder, the
# program built there first.
bench_program() {
  if [ -d "$1" ]; then
    cmake --build "$1" --target pellucora-cli >/dev/null
    echo "$1/apps/pellucora-cli/pellucora-cli"
  else
    echo "$1"
  fi
}

# Starts a bench: a visible SKIPPED when one of the PROGRAMs is missing, the
# program to time in $cli (as bench_program gives it) and a scratch folder in
# $work, removed when the script ends.
# Usage: bench_start TARGET NAME [PROGRAM...]
bench_start() {
  bench_target=$1 bench_name=$2
  shift 2
  bench_needs "$@"
  cli=$(bench_program "$bench_target")
  work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-$bench_name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# Ends the bench with a visible SKIPPED when one of the programs is missing.
bench_needs() {
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "SKIPPED: $p is not installed"; exit 0; }
  done
}

# User + system seconds in a GNU `time -v` report.
bench_cpu() {
  awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' "$1"
}

# The CPU seconds (user + system) the shell's finished children used between two
# `times` reports, each written by `times >FILE` in the shell itself (in a
# command substitution it would count the subshell's children only).
bench_cpu_between() {
  cat "$1" "$2" | awk '
    function sec(t, p) { split(t, p, "m"); sub("s", "", p[2]); return p[1] * 60 + p[2] }
    NR == 2 { a = sec($1) + sec($2) }
    NR == 4 { b = sec($1) + sec($2) }
    END { printf "%.2f", b - a }'
}
