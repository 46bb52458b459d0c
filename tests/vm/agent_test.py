#!/usr/bin/python3
"""The guest agent's client against a port of the test's own: a guest
whose agent has not started yet, where QEMU reads nothing from the socket,
is waited for up to the limit given, never an error; once the agent
answers, sync and commands go through. No QEMU runs here."""
import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

# The checkout stays as it is: no bytecode cache beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest import Agent, GuestError  # noqa: E402


class Port:
    """The host's end of the agent's port, as QEMU serves it: it takes
    nothing until answer() starts a guest agent that reads requests and
    answers them."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.connection = None
        self.requests = []
        self.thread = None

    def accept(self):
        self.connection, _ = self.listener.accept()

    def answer(self):
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for line in self.connection.makefile("rb"):
            line = line.replace(b"\xff", b"").strip()
            if not line:
                continue
            request = json.loads(line)
            self.requests.append(request)
            if request["execute"] == "guest-sync-delimited":
                reply = b"\xff" + json.dumps({"return": request["arguments"]["id"]}).encode()
            else:
                reply = json.dumps({"return": {"answered": request["execute"]}}).encode()
            self.connection.sendall(reply + b"\n")

    def close(self):
        for sock in (self.connection, self.listener):
            if sock:
                sock.close()


class AgentTest(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.port = Port(os.path.join(directory.name, "agent.sock"))
        self.addCleanup(self.port.close)
        accepting = threading.Thread(target=self.port.accept)
        accepting.start()
        self.agent = Agent(os.path.join(directory.name, "agent.sock"))
        self.addCleanup(self.agent.close)
        accepting.join()
        # A socket that holds a request or two: what QEMU leaves unread
        # fills it at once.
        self.agent._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1)

    # The guest still starting: sync waits out its limit and says no,
    # however many times it asked meanwhile.
    def test_a_port_nobody_reads_is_waited_for_until_the_limit(self):
        limit = 10
        start = time.monotonic()
        self.assertFalse(self.agent.sync(limit))
        waited = time.monotonic() - start
        self.assertGreaterEqual(waited, limit)
        self.assertLess(waited, limit + 2)

        # The agent up at last: the requests that waited are read, and the
        # next answer is the one sync looks for.
        self.port.answer()
        self.assertTrue(self.agent.sync(10))
        # One request waited in the port, not one per attempt.
        self.assertEqual([r["execute"] for r in self.port.requests], ["guest-sync-delimited"])
        self.assertEqual(self.agent.execute("guest-info", timeout=10), {"answered": "guest-info"})
        self.assertEqual(self.port.requests[-1], {"execute": "guest-info"})

    # A command that nobody takes or answers fails at its own limit, with
    # the port full of what was written before it.
    def test_a_command_nobody_answers_fails_at_its_limit(self):
        for _ in range(3):
            start = time.monotonic()
            with self.assertRaisesRegex(GuestError, "guest agent guest-ping: no answer in 2 s"):
                self.agent.execute("guest-ping", timeout=2)
            self.assertGreaterEqual(time.monotonic() - start, 2)
        self.port.answer()
        self.assertTrue(self.agent.sync(10))

if __name__ == "__main__":
    unittest.main(verbosity=2)
