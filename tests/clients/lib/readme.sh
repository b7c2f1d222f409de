# shellcheck shell=bash
# README's command blocks for the tests that run them as written, sourced after lib.sh.

# readme_blocks HEADING: the command blocks of README.md's section (## or ###) titled HEADING,
# up to the next heading of any level, in order, in the array blocks: each a run of lines
# indented by four spaces, without the indentation. Needs SOURCE_DIR.
readme_blocks() {
  local line block="" inSection=false
  blocks=()
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^#+\  ]]; then
      [ -z "$block" ] || blocks+=("$block")
      block=""
      if [ "$line" = "## $1" ] || [ "$line" = "### $1" ]; then inSection=true; else inSection=false; fi
    elif $inSection && [[ $line == "    "* ]]; then
      block+=${block:+$'\n'}${line#    }
    else
      [ -z "$block" ] || blocks+=("$block")
      block=""
    fi
  done <"$SOURCE_DIR/README.md"
  [ -z "$block" ] || blocks+=("$block")
}
# block_of COMMAND BLOCK...: the one block whose first command is COMMAND, with or without
# arguments; fails when there is none or more than one.
block_of() {
  local command=$1 block found=()
  shift
  for block in "$@"; do
    if [ "${block%%$'\n'*}" = "$command" ] || [[ ${block%%$'\n'*} == "$command "* ]]; then
      found+=("$block")
    fi
  done
  [ ${#found[@]} -eq 1 ] || return 1
  echo "${found[0]}"
}
