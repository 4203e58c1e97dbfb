#!/usr/bin/env bash
# A full SIP-over-TCP door gives way from the address that holds the most of it when its
# connections only carry devices registered without a password and with no media in use: under
# made-up devices from 11 addresses that fill the cap (and come back at once), a camera from
# another address registers over TCP 3 of 3 within 2 s and its INVITE brings media an RTMP reader
# plays. See test_give_way.sh and give_way.py.
exec bash "$(dirname "$0")/test_give_way.sh" sip_devices
