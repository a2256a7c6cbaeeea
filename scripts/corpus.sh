#!/usr/bin/env bash
# Runs the built helper on every archive of a zip acceptance corpus (a folder
# with expected.json, by default ../shared/corpus beside the repository) and
# compares what it staged; prints the counts, fails when a certain
# expectation is missed. See scripts/corpus.py for the rules.
#
#   scripts/corpus.sh [--helper build/OmbrelVoskUpdateRules] [--verbose] [CORPUS]
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/corpus.py "$@"
