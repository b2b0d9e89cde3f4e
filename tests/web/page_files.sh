#!/usr/bin/env bash
# The page as the package and the zip hold it: three files, nothing fetched from elsewhere, a
# policy that allows only the page's own origin, and a script that needs no eval() under it.
# Usage: page_files.sh WEB_DIR
set -uo pipefail
web_dir=$1
source "$(dirname "$0")/../lib/checks.sh"

page=$web_dir/index.html script=$web_dir/kald12-update.js
html=$(cat "$page")
check "the page's three files are there: index.html, kald12-update.js, kald12-update.wasm" \
  equal "$(cd "$web_dir" && ls index.html kald12-update.js kald12-update.wasm 2>&1)" \
  "$(printf '%s\n' index.html kald12-update.js kald12-update.wasm)"
check --seen "$(grep -o 'Content-Security-Policy"[^>]*' "$page")" \
  "the page's policy allows its own origin only, with WebAssembly compilation" \
  matches "$html" "content=\"default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'; base-uri 'none'; form-action 'none'\""
check --seen "$(grep -oE '(src|href)="[^"]*"' "$page")" "the page loads its one script and nothing else" \
  equal "$(grep -oE '(src|href)="[^"]*"' "$page")" 'src="kald12-update.js"'
check --seen "$(grep -oE 'https?://[^" ]*' "$page" "$script" | head)" \
  "neither the page nor its script names another address" not matches "$html$(cat "$script")" 'https?://'
check --seen "$(grep -oE '.{30}(eval\(|new Function).{30}' "$script" | head -3)" \
  "the script calls neither eval() nor new Function()" not matches "$(cat "$script")" 'eval\(|new Function'
finish
