# For aiortc peers of the tests: host candidates on loopback only (no STUN server, nothing
# leaves 127.0.0.0/8), and a switch that makes the peer ignore every UDP datagram in both
# directions, as a pulled cable would, without touching the machine's network set-up.
import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

class _Switch:
    blocked = False

switch = _Switch()
_recv = aioice.ice.StunProtocol.datagram_received
_send_data = aioice.ice.StunProtocol.send_data
_send_stun = aioice.ice.StunProtocol.send_stun
aioice.ice.StunProtocol.datagram_received = lambda self, data, addr: None if switch.blocked else _recv(self, data, addr)

async def _send_data_unless_blocked(self, data, addr):
    if not switch.blocked:
        await _send_data(self, data, addr)

aioice.ice.StunProtocol.send_data = _send_data_unless_blocked
aioice.ice.StunProtocol.send_stun = lambda self, message, addr: None if switch.blocked else _send_stun(self, message, addr)
