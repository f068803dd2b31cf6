#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_windows_steps.sh BUILD_DIR LINUX_VADUV WINE_RUN PORT: follows README-windows.md's
# "Step by step" as an integrator would, from the zip of BUILD_DIR unpacked into a fresh
# folder and a fresh Wine prefix: each ```bat block runs in Wine's cmd in the zip's bin
# folder, each ```sh block on Linux with the Linux `vaduv`, in order, with the placeholders
# (addresses, public keys, the port) filled in. It checks what the text promises: keygen
# prints the public key, the station hears the controller's request, and after the
# revocation step the controller gets no answer.
#
# Wine keeps no inherited access lists: the files that step 1's folder would make private on
# Windows are made private here by the umask of the Windows side (077), the one state of an
# access list Wine really holds.
set -uo pipefail
build=$1 linux=$2 wine_run=$3 port=$4
# Under the build, not /tmp: Wine's Z:\tmp is a folder others may change.
work=$(mktemp -d -p "$build" readme.XXXXXX)
prefix=$work/prefix
listener=""
cleanup() {
  [ -z "$listener" ] || { kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; }
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
(cd "$work" && cmake -E tar xf "$(ls "$work"/out/vaduv-*.zip)")
root=$(ls -d "$work"/vaduv-*/)
mkdir -p "$work/linux/bin"
ln -s "$linux" "$work/linux/bin/vaduv"
chmod 700 "$work/linux"
station_dir=$prefix/drive_c/ProgramData/vaduv

# The section's code blocks, in order: "LANG<TAB>one line of the block, tabs for newlines".
mapfile -t blocks < <(awk '
  /^### Step by step/ { inside = 1; next }
  inside && /^##/ { inside = 0 }
  inside && /^ *```(bat|sh)$/ { lang = $1; sub(/^ *```/, "", lang); text = ""; next }
  inside && lang != "" && /^ *```$/ { print lang "\t" text; lang = ""; next }
  inside && lang != "" { line = $0; sub(/^   /, "", line); text = text line "\t" }
' "$root/README-windows.md")
((${#blocks[@]} >= 6)) || fail "README-windows.md's steps hold ${#blocks[@]} code blocks"

fill() { # TEXT: the placeholders of the steps filled in
  local text=$1 ctl_key="" station_key=""
  [ -f "$work/linux/ctl.id.pub" ] && ctl_key=$(tr -d '\r\n' <"$work/linux/ctl.id.pub")
  [ -f "$station_dir/station.id.pub" ] && station_key=$(tr -d '\r\n' <"$station_dir/station.id.pub")
  text=${text//STATION-IP/127.0.0.1}
  text=${text//CTL-IP/127.0.0.1}
  text=${text//CTL-KEY/$ctl_key}
  text=${text//STATION-KEY/$station_key}
  echo "${text//6001/$port}"
}
on_windows() { # N TEXT: a bat block in cmd, in the zip's bin folder; its output in step-N.out
  printf '%s' "$2" | tr '\t' '\n' | sed 's/$/\r/' >"$work/step-$1.bat"
  (umask 077; cd "$root/bin" && "$wine_run" "$prefix" cmd /c "Z:${work//\//\\}\\step-$1.bat") \
    >"$work/step-$1.out" 2>&1
}
on_linux() { # N TEXT: a sh block in the controller's directory
  (cd "$work/linux" && PATH=$work/linux/bin:$PATH bash -c "$(printf '%s' "$2" | tr '\t' '\n')") \
    >"$work/step-$1.out" 2>&1
}

start_block=""
for i in "${!blocks[@]}"; do
  lang=${blocks[i]%%$'\t'*}
  text=$(fill "${blocks[i]#*$'\t'}")
  case "$lang:$text" in
    bat:*"vaduv listen"*)
      # Runs until stopped: started straight under Wine, so that stopping it ends it.
      read -ra words <<<"$(printf '%s' "$text" | tr '\t' ' ')"
      (cd "$root/bin" && VADUV_WINE_TIMEOUT=120 "$wine_run" "$prefix" "$root/bin/vaduv.exe" \
         "${words[@]:1}") >"$work/listener.out" 2>&1 &
      listener=$!
      ;;
    sh:*"vaduv start"*)
      start_block=$text
      heard=0
      for _ in $(seq 40); do
        if on_linux "$i" "$text"; then heard=1; break; fi
        sleep 0.5
      done
      ((heard)) || fail "step $i: the controller's request was not acknowledged: $(cat "$work/step-$i.out")"
      ;;
    bat:*)
      on_windows "$i" "$text"
      ;;
    sh:*)
      # The files the steps copy from the station over a trusted channel.
      cp "$station_dir/link.key" "$work/linux/" 2>/dev/null && chmod 600 "$work/linux/link.key"
      on_linux "$i" "$text" || fail "step $i on Linux: $(cat "$work/step-$i.out")"
      ;;
  esac
  case "$text" in
    *"keygen --identity"*)
      grep -Eq '^[0-9a-f]{64}' "$work/step-$i.out" || fail "step $i: keygen --identity printed: $(cat "$work/step-$i.out")"
      ;;
  esac
done
[ -n "$start_block" ] && [ -n "$listener" ] || fail "the steps run no pair"
[ -f "$station_dir/station.peers" ] || fail "no station.peers was written: $(cat "$work"/step-*.out)"

# The last step revoked the controller: within a second (and a look at the file) it is no
# longer heard.
sleep 1.5
status=0
on_linux revoked "$start_block" || status=$?
[ "$status" -eq 1 ] && grep -q 'no answer' "$work/step-revoked.out" \
  || fail "after the revocation the controller's request ended with $status: $(cat "$work/step-revoked.out")"
kill -0 "$listener" 2>/dev/null || fail "the station's listener ended early: $(cat "$work/listener.out")"
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
listener=""
grep -q 'recorder="001"' "$work/listener.out" || fail "the station printed: $(cat "$work/listener.out")"
echo "README-windows.md's steps: a sealed pair with identities, and the revocation, as written"
