#!/usr/bin/env bash
# Sets up, builds and runs QuorvelBot. The API key and the rest are set in the app's settings
# panel (kept in $XDG_CONFIG_HOME/quorvel/settings.env); a .env in the repository, when there
# is one, is used too. With an X11 display ($DISPLAY) it opens the desktop app, which starts the service
# as its child and shows its page; without one it runs the service alone, whose page is then at
# http://localhost:8080 (or WEBSOCKET_PORT).
#   scripts/run.sh              desktop app when a display is available, else the service
#   scripts/run.sh --desktop    always the desktop app
#   scripts/run.sh --service    always the service alone (console and browser page)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
case "${1:-}" in
  "") ;;
  --desktop) mode=desktop ;;
  --service) mode=service ;;
  *) echo "usage: scripts/run.sh [--desktop | --service]" >&2; exit 2 ;;
esac
if [[ $mode == auto ]]; then
  if [[ -n "${DISPLAY:-}" ]]; then mode=desktop; else mode=service; fi
fi

scripts/setup.sh
# The service reads .env and finds modern_ui.html in its working directory, the binary's own;
# the desktop app starts it there.
if [[ -f .env ]]; then cp .env build/bin/.env; fi
if [[ $mode == desktop ]]; then
  if [[ -z "${DISPLAY:-}" ]]; then
    echo "No X11 display (DISPLAY is not set): run scripts/run.sh --service for the service alone." >&2
    exit 1
  fi
  exec build/bin/quorvelbot
fi
cd build/bin
exec ./quorvel-server
