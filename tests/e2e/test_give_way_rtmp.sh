#!/usr/bin/env bash
# A full RTMP door gives way from the address that holds the most of it: under partial handshakes
# from 10 addresses reopened every 20 ms, and under plays of absent streams from 5 addresses that
# fill the cap, 5 of 5 new ffmpeg players and a new publisher play, and a client pausing 5 s
# between connect and play is not closed. See test_give_way.sh and give_way.py.
exec bash "$(dirname "$0")/test_give_way.sh" rtmp_handshake rtmp_absent
