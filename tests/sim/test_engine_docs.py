"""The engine sim writes documents byte for byte like the real engine's samples."""

import glob
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))

import engine_docs  # noqa: E402

# The peer samples sit in the shared folder beside the repository.
SAMPLES = os.path.join(HERE, "..", "..", "..", "shared", "peer-samples", "engine")


@unittest.skipUnless(os.path.isdir(SAMPLES), "peer samples not found beside the repository")
class Rendering(unittest.TestCase):
    def test_every_json_sample_renders_back_to_its_own_bytes(self):
        files = sorted(glob.glob(os.path.join(SAMPLES, "*.json")))
        self.assertTrue(files)
        for path in files:
            with self.subTest(sample=os.path.basename(path)):
                with open(path, encoding="utf-8") as sample:
                    text = sample.read().rstrip("\n")
                self.assertEqual(engine_docs.render(json.loads(text)), text)

    def test_api_root_and_statistic_ids_match_the_samples(self):
        with open(os.path.join(SAMPLES, "api-root.json"), encoding="utf-8") as sample:
            root = json.load(sample)
        made = engine_docs.api_root(root["authenticated_user"]["id"], root["time"])
        made["product_info"] = root["product_info"]
        self.assertEqual(made, root)
        with open(os.path.join(SAMPLES, "vm-statistics.json"), encoding="utf-8") as sample:
            stats = json.load(sample)["statistic"]
        self.assertEqual([(s["name"], s["id"]) for s in stats],
                         [(name, engine_docs.STATISTIC_IDS[name])
                          for name in engine_docs.STATISTIC_NAMES])


class EmptyShapes(unittest.TestCase):
    def test_empty_members(self):
        self.assertEqual(engine_docs.render({}), "{ }")
        self.assertEqual(engine_docs.render({"a": [], "b": {}, "c": [1, 2.5, True, None, "é\""]}),
                         '{\n  "a" : [ ],\n  "b" : { },\n  "c" : [ 1, 2.5, true, null, "é\\"" ]\n}')


if __name__ == "__main__":
    unittest.main()
