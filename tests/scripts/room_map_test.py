#!/usr/bin/env python3
"""scripts/room-map on small trees: what it lets through and what it fails on, naming the file at fault."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOM_MAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "scripts", "room-map")

# Ten rooms of ten lines each, every one including the one below it (a fifth is 20 lines).
BASE = {f"{room}/{room}.hpp": "" for room in
        ("console", "util", "exec", "net", "release", "http", "docker", "etcd", "kube", "config")}
BASE["util/util.hpp"] = '#include "console/console.hpp"\n'
BASE["etcd/etcd.cpp"] = '#include "docker/docker.hpp"\n#include "etcdserver.grpc.pb.h"\n'
BASE["etcd/proto/etcdserver.proto"] = ""
BASE["config/config.cpp"] = '#include "kube/kube.hpp"\n#include "paths.hpp"\n#include <vector>\n'
BASE["paths.hpp"] = ""


def padded(files):
    """Each room's files padded to ten lines in all."""
    out, lines = {}, {}
    for rel, text in files.items():
        out[rel] = text
        room = rel.split("/")[0] if "/" in rel else os.path.splitext(rel)[0]
        lines[room] = lines.get(room, 0) + text.count("\n")
    for rel in list(out):
        room = rel.split("/")[0] if "/" in rel else os.path.splitext(rel)[0]
        if lines[room] < 10:
            out[rel] += "//\n" * (10 - lines[room])
            lines[room] = 10
    return out


class RoomMapTest(unittest.TestCase):
    def run_on(self, changes):
        files = dict(BASE)
        files.update(changes)
        with tempfile.TemporaryDirectory() as src:
            for rel, text in padded(files).items():
                os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
                with open(os.path.join(src, rel), "w") as f:
                    f.write(text)
            return subprocess.run([sys.executable, ROOM_MAP, "--src", src], capture_output=True, text=True)

    def test_a_tree_in_order_passes_and_its_arrows_are_counted(self):
        run = self.run_on({})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  util -> console: 1\n", run.stdout)
        self.assertIn("  etcd -> docker: 1\n", run.stdout)
        self.assertIn("  config -> paths: 1\n", run.stdout)
        self.assertIn("  config -> kube: 1\n", run.stdout)
        self.assertNotIn("etcd -> etcd", run.stdout)  # the generated header is etcd's own

    def test_faults_fail_naming_what_is_at_fault(self):
        cases = [
            ("an include running up",
             {"docker/docker.hpp": '#include "config/config.hpp"\n'},
             ['src/docker/docker.hpp: #include "config/config.hpp" runs up from docker to config']),
            ("two rooms including each other",
             {"kube/kube.hpp": '#include "config/config.hpp"\n'},
             ['src/kube/kube.hpp: #include "config/config.hpp" runs up from kube to config',
              "rooms include each other: config, kube"]),
            ("a loop round three rooms",
             {"http/http.hpp": '#include "kube/kube.hpp"\n', "kube/kube.cpp": '#include "docker/docker.hpp"\n',
              "docker/docker.cpp": '#include "http/http.hpp"\n'},
             ["runs up from http to kube", "rooms include each other: docker, http, kube"]),
            ("a room out of the order",
             {"clients/http.hpp": ""},
             ["room clients has no place in the order"]),
            ("a room over a fifth of the lines",
             {"net/big.cpp": "//\n" * 30},
             ["room net holds 30 of 130 lines, more than a fifth (26)"]),
        ]
        for name, changes, faults in cases:
            with self.subTest(name):
                run = self.run_on(changes)
                self.assertEqual(run.returncode, 1, run.stdout)
                for fault in faults:
                    self.assertIn(fault, run.stderr)


if __name__ == "__main__":
    unittest.main()
