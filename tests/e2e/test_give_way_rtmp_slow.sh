#!/usr/bin/env bash
# A full RTMP door gives way from the address that holds the most of it when its players take
# next to nothing: players of the live stream from 10 addresses, each reading 1 KiB a second and
# reopened when closed, fill the cap, and 5 of 5 new ffmpeg players and a new publisher play, a
# client pausing 5 s between connect and play is not closed. See test_give_way.sh and give_way.py.
exec bash "$(dirname "$0")/test_give_way.sh" rtmp_slow
