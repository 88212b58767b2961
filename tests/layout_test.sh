#!/usr/bin/env bash
# The layers of src/ include only the layers below them, and the reference model only itself:
#
#   base  <  text  <  front  <  reference, sql, why  <  engine  <  term, cli, web
#
# base may use the public header (its warnings are the library's records); the engine reaches
# the reference evaluation through reference/literal.h alone; the text layer knows no terminal;
# the browser's door (web) knows only the public header.
#
#   layout_test.sh SOURCE_ROOT
set -u
cd "$1/src" || exit 1
failed=0
allowed() {
  case $1 in
    base) echo "base ruletab" ;;
    text) echo "base text" ;;
    front) echo "base text front" ;;
    reference) echo "base text front reference" ;;
    sql) echo "base text front sql" ;;
    why) echo "base text front why" ;;
    engine) echo "base text front engine why ruletab reference/literal.h" ;;
    term) echo "base term" ;;
    web) echo "ruletab" ;;
    cli) echo "base text front engine sql why term cli ruletab" ;;
  esac
}
for folder in */; do
  folder=${folder%/}
  ok=$(allowed "$folder")
  [ -n "$ok" ] || { echo "FAIL: src/$folder is no known layer"; failed=1; continue; }
  while IFS=: read -r file included; do
    layer=${included%%/*}
    fine=0
    for word in $ok; do
      [ "$word" = "$layer" ] || [ "$word" = "$included" ] && fine=1
    done
    [ "$fine" = 1 ] || { echo "FAIL: $file includes $included, above or beside its layer"; failed=1; }
  done < <(grep -oE '^#include "[a-z_]+/[a-z_]+\.h"' -r "$folder" | sed 's/#include "//; s/"$//')
done
[ "$failed" = 0 ] && echo "layout: every include goes down a layer"
exit "$failed"
