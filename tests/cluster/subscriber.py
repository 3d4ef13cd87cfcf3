#!/usr/bin/python3
"""A durable subscriber of the gateway's values on a broker cluster.

One MQTT session (clean session off, QoS 1, one client id) that moves from
node to node when told: commands on stdin, one a line:

  connect PORT      disconnect (the session stays on the cluster) and
                    connect to the node listening on PORT
  retained PORT STATUS TOPIC...
                    a fresh clean session on PORT, subscribed to each
                    TOPIC (exact topics: RabbitMQ 3.10 gives retained
                    records to no wildcard): prints "retained N status
                    TEXT", the records it got and the retained STATUS
  report            prints "values N duplicates D"
  quit              writes the values seen to the file given and ends

Every value is kept as (sensor, epoch, seq) with how often it came.
"""
import json
import sys
import threading
import time

import paho.mqtt.client as mqtt

CLIENT_ID = "nemlo-cluster-check"


class Durable:
    def __init__(self, topic):
        self.topic = topic
        self.lock = threading.Lock()
        self.seen = {}  # (sensor, epoch, seq) -> times
        self.values = 0
        self.connected = threading.Event()
        self.client = None

    def on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(self.topic, qos=1)
            self.connected.set()

    def on_message(self, client, userdata, msg):
        try:
            v = json.loads(msg.payload)
            key = (v["sensor"], v.get("epoch", 0), v["seq"])
        except (ValueError, KeyError):
            print("bad value on %s: %r" % (msg.topic, msg.payload[:80]), file=sys.stderr)
            return
        with self.lock:
            self.values += 1
            self.seen[key] = self.seen.get(key, 0) + 1

    def connect(self, port):
        if self.client is not None:
            self.client.disconnect()
            self.client.loop_stop()
        self.connected.clear()
        c = mqtt.Client(client_id=CLIENT_ID, clean_session=False, protocol=mqtt.MQTTv311)
        c.on_connect = self.on_connect
        c.on_message = self.on_message
        c.max_inflight_messages_set(100)
        c.connect_async("127.0.0.1", port, keepalive=10)
        c.loop_start()
        self.client = c
        return self.connected.wait(60)

    def report(self):
        with self.lock:
            dup = sum(n - 1 for n in self.seen.values())
            return "values %d distinct %d duplicates %d" % (self.values, len(self.seen), dup)

    def dump(self, path):
        with self.lock:
            rows = [[s, e, q, n] for (s, e, q), n in sorted(self.seen.items())]
        with open(path, "w") as f:
            json.dump(rows, f)


def retained(port, topics, host_status_topic):
    got = {}
    done = threading.Event()

    def on_connect(client, userdata, flags, rc):
        client.subscribe([(t, 1) for t in topics])

    def on_message(client, userdata, msg):
        if msg.retain:
            got[msg.topic] = msg.payload.decode(errors="replace")

    c = mqtt.Client(clean_session=True, protocol=mqtt.MQTTv311)
    c.on_connect = on_connect
    c.on_message = on_message
    c.connect("127.0.0.1", port, keepalive=10)
    c.loop_start()
    # Retained records come at once after the subscription.
    done.wait(3)
    c.disconnect()
    c.loop_stop()
    return len(got), got.get(host_status_topic, "none")


def main():
    topic, out = sys.argv[1], sys.argv[2]
    d = Durable(topic)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "connect":
            ok = d.connect(int(words[1]))
            print("connected" if ok else "not connected", flush=True)
        elif words[0] == "retained":
            n, status = retained(int(words[1]), words[3:], words[2])
            print("retained %d status %s" % (n, status), flush=True)
        elif words[0] == "report":
            print(d.report(), flush=True)
        elif words[0] == "quit":
            break
    if d.client is not None:
        d.client.disconnect()
        d.client.loop_stop()
    d.dump(out)
    print(d.report(), flush=True)


if __name__ == "__main__":
    main()
