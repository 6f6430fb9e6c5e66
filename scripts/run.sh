#!/usr/bin/env bash
# Sets up, builds and runs the QuorvelBot service with the repository's .env (created from
# .env.example on first run). The page is then at http://localhost:8080 (or WEBSOCKET_PORT).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ ! -f .env ]]; then
  cp .env.example .env
  echo "Created .env from .env.example: put your OPENAI_API_KEY (and model) in it, then run again."
  exit 1
fi
# The service reads .env and finds modern_ui.html in its working directory.
cp .env build/bin/.env
cd build/bin
exec ./quorvel-server
