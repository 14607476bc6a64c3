#!/usr/bin/env bash
# play_http_matches_local over https://localhost:PORT, SSL_CERT_FILE set to the
# test CA.
QT_NET_SCHEME=https exec bash "$QT_SOURCE_DIR/tests/scripts/play_http_matches_local.sh"
