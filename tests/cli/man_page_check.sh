#!/usr/bin/env bash
# Keeps the manual page from drifting from the program: its header must name the version that
# `quillon --version` reports, and every subcommand, option, choice and environment variable
# that `quillon --help` and each subcommand's --help list must appear in the page.
#   man_page_check.sh QUILLON MANPAGE
set -euo pipefail
quillon=$1
page=$2

# The page's text with roff's escaped hyphens and font changes undone.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
missing=0
need() {
  if ! grep -qF -- "$1" <<<"$text"; then
    echo "man page lacks $1 (from quillon $2--help)" >&2
    missing=$((missing + 1))
  fi
}

# Each help text is bounded: a program that hangs fails the check instead.
help_of() { timeout 20 "$quillon" "$@" --help; }

main_help=$(help_of)
subcommands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$main_help" | awk 'NR > 1 && NF { print $1 }')
[ -n "$subcommands" ] || { echo "no subcommands found in quillon --help" >&2; exit 1; }

check_help() {
  local context=$1 help=$2 word
  # Option names: the words starting with a dash at the start of an option line.
  for word in $(grep -E '^  +-' <<<"$help" | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,'); do
    need "$word" "$context"
  done
  # Choices such as {rtu,ascii}, and environment variables such as (Env:QUILLON_PORT).
  for word in $(grep -oE '\{[^}]*\}' <<<"$help" | tr -d '{}' | tr ',' ' '); do
    need "$word" "$context"
  done
  for word in $(grep -oE '\(Env:[A-Z_]+\)' <<<"$help" | sed -e 's/(Env://' -e 's/)//'); do
    need "$word" "$context"
  done
}

# The page's header names the version the program reports ("Quillon 0.1.0").
version=$(timeout 20 "$quillon" --version | head -n 1)
if ! grep -qF -- "\"$version\"" <<<"$(grep '^\.TH' "$page")"; then
  echo "man page header does not name $version: $(grep '^\.TH' "$page")" >&2
  missing=$((missing + 1))
fi

check_help "" "$main_help"
for sub in $subcommands; do
  need "$sub" ""
  check_help "$sub " "$(help_of "$sub")"
done

count=$(wc -w <<<"$subcommands")
if [ "$missing" -gt 0 ]; then
  echo "$missing items missing from $page" >&2
  exit 1
fi
echo "man page covers the help of quillon and its $count subcommands"
