#!/usr/bin/env bash
# Adds an ALSA input device named "blackhole" that records what the computer plays, so that
# QuorvelBot finds system audio (the other side of a call) by itself on its next start.
#
# PulseAudio and PipeWire (through pipewire-pulse) give every output a "monitor" source; ALSA's
# pulse plugin (Debian: libasound2-plugins) makes a device defined on it visible to every ALSA
# program, PortAudio included, under the name given here.
#
#   scripts/add-blackhole-device.sh                 monitor of the default output (follows it)
#   scripts/add-blackhole-device.sh --sink NAME     monitor of one output (see: pactl list short sinks)
#   scripts/add-blackhole-device.sh --file PATH     another ALSA file than ~/.asoundrc
#
# Safe to run again: a file that already defines pcm.blackhole is left as it is. Nothing in
# the file is changed or removed; the definition is appended at its end.
set -euo pipefail

source_name="@DEFAULT_MONITOR@"
file="${HOME:?HOME is not set}/.asoundrc"
while (($#)); do
  case "$1" in
    --sink) source_name="${2:?--sink needs a sink name}.monitor"; shift 2 ;;
    --file) file="${2:?--file needs a path}"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
# The name ends up inside a quoted ALSA string: allow only what sink names are made of.
if [[ ! "$source_name" =~ ^[A-Za-z0-9@_.:-]+$ ]]; then
  echo "invalid sink name: $source_name" >&2
  exit 2
fi

if ! compgen -G "/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so" >/dev/null &&
   ! compgen -G "/usr/lib*/alsa-lib/libasound_module_pcm_pulse.so" >/dev/null; then
  echo "⚠️  ALSA's pulse plugin is not installed; install it first (Debian/Ubuntu:" \
       "sudo apt-get install libasound2-plugins)." >&2
fi

# A definition of pcm.blackhole in any form ("pcm.blackhole", "pcm.!blackhole", a "pcm {"
# block naming it) counts as present.
if [[ -f "$file" ]] && grep -Eq '^[[:space:]]*pcm\.[!?]?"?blackhole"?([[:space:]]|\{|$)|^[[:space:]]*"?blackhole"?[[:space:]]*\{' "$file"; then
  echo "✅ $file already defines the 'blackhole' device; nothing changed."
  exit 0
fi

mkdir -p "$(dirname "$file")"
# Appending (rather than rewriting) keeps the user's file, its mode and a symlink intact.
{
  [[ -s "$file" && -n "$(tail -c1 "$file")" ]] && echo
  cat <<ALSA
# Added by QuorvelBot's add-blackhole-device.sh: records what the speakers play (system audio).
pcm.blackhole {
    type pulse
    device "$source_name"
    hint {
        show on
        description "QuorvelBot system audio (monitor of the output)"
    }
}
ALSA
} >>"$file"
echo "✅ Added the 'blackhole' device ($source_name) to $file."

if command -v pactl >/dev/null 2>&1 && ! pactl info >/dev/null 2>&1; then
  echo "⚠️  No PulseAudio/PipeWire server answers right now; the device records once one runs." >&2
fi
echo "💡 Restart QuorvelBot: it picks 'blackhole' as system audio by itself, or choose it in the page's audio panel."
