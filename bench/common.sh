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

# Ends the bench with a visible SKIPPED when one of the programs is missing.
bench_needs() {
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "SKIPPED: $p is not installed"; exit 0; }
  done
}
