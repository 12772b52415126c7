#!/usr/bin/python3
"""The other user of an interoperability test: a slixmpp client driven by JSON lines.

Commands on standard input, one JSON object a line:
  {"do": "send", "to": jid, "body": text}         a chat message
  {"do": "subscribe", "to": jid}                  asks to see the other's presence
  {"do": "vcard", "nick": n, "given": g, "family": f, "photo": base64, "type": mime}
  {"do": "presence", "show": "away" | ""}        own presence again
  {"do": "quit"}
Events on standard output, one JSON object a line: ready, message, presence, vcard, error.
"""

import argparse
import asyncio
import base64
import json
import logging
import sys

import slixmpp


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0054")
        self.register_plugin("xep_0199")
        self.roster.auto_authorize = True
        self.roster.auto_subscribe = True
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("presence_available", self.on_presence)
        self.add_event_handler("presence_unavailable", self.on_presence)
        self.add_event_handler("disconnected", lambda _: emit("disconnected"))
        self.add_event_handler("failed_auth", lambda _: emit("error", what="authentication"))

    async def on_start(self, _):
        self.send_presence()
        await self.get_roster()
        self.loop.add_reader(sys.stdin.fileno(), self.on_command_line)
        emit("ready", jid=str(self.boundjid))

    def on_message(self, message):
        emit("message", sender=message["from"].bare, type=message["type"], subject=message["subject"],
             body=message["body"])

    def on_presence(self, presence):
        emit("presence", sender=presence["from"].bare, type=presence["type"])

    def on_command_line(self):
        line = sys.stdin.readline()
        if not line:
            self.loop.remove_reader(sys.stdin.fileno())
            self.disconnect()
            return
        try:
            command = json.loads(line)
        except ValueError:
            emit("error", what="command is not JSON")
            return
        asyncio.ensure_future(self.run(command))

    async def run(self, command):
        action = command.get("do")
        if action == "send":
            self.send_message(mto=command["to"], mbody=command["body"], mtype="chat")
        elif action == "subscribe":
            self.send_presence(pto=command["to"], ptype="subscribe")
        elif action == "presence":
            self.send_presence(pshow=command.get("show") or None)
        elif action == "vcard":
            vcard = self["xep_0054"].make_vcard()
            vcard["NICKNAME"] = command.get("nick", "")
            vcard["N"]["GIVEN"] = command.get("given", "")
            vcard["N"]["FAMILY"] = command.get("family", "")
            if command.get("photo"):
                vcard["PHOTO"]["TYPE"] = command.get("type", "image/png")
                vcard["PHOTO"]["BINVAL"] = base64.b64decode(command["photo"])
            try:
                await self["xep_0054"].publish_vcard(vcard)
                emit("vcard", ok=True)
            except slixmpp.exceptions.IqError as error:
                emit("vcard", ok=False, condition=error.iq["error"]["condition"])
        elif action == "quit":
            self.disconnect()
        else:
            emit("error", what="unknown command")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jid", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True, help="CA certificate that signed the server's")
    parser.add_argument("--debug", action="store_true")
    arguments = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if arguments.debug else logging.WARNING, stream=sys.stderr)

    peer = Peer(arguments.jid, arguments.password)
    peer.ca_certs = arguments.ca
    peer.connect((arguments.host, arguments.port))
    peer.add_event_handler("disconnected", lambda _: peer.loop.stop())
    peer.loop.run_forever()


if __name__ == "__main__":
    main()
