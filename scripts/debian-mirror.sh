#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/debian-mirror.sh: prints this machine's Debian mirror, from its apt sources (deb822
# files or the one-line sources.list, whichever it has), or Debian's own when none names one.
# Never fails: a minimal root has only a sources.list, a fresh install may have only *.sources.
shopt -s nullglob
mirror=""
files=(/etc/apt/sources.list.d/*.sources)
if ((${#files[@]})); then
  mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' "${files[@]}" | head -1)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\/debian\) .*/\2/p' /etc/apt/sources.list | head -1)
fi
echo "${mirror:-http://deb.debian.org/debian}"
