#!/usr/bin/env bash
# Installs the outside MCP peers the tests drive (the SDK client and the conformance suite), at
# the versions pinned in tests/mcp_peers/package-lock.json. Idempotent.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
peers="$here/tests/mcp_peers"
if [ -d "$peers/node_modules/@modelcontextprotocol/sdk" ] && [ -d "$peers/node_modules/@modelcontextprotocol/conformance" ]; then
  echo "install-mcp-peers: present"
  exit 0
fi
command -v npm >/dev/null || { echo "install-mcp-peers: npm is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
npm ci --prefix "$peers" --no-audit --no-fund --ignore-scripts
