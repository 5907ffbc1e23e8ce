"""The equal check of tools/reliability.py: which stores count as the same."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import reliability as r  # noqa: E402

A = (7, "01000000aa")  # two option contents (attributes, data)
B = (7, "01000000bb")


def order(*numbers):
    return (7, "".join("%02x%02x" % (n & 0xFF, n >> 8) for n in numbers))


def store(**variables):
    """Variables by name: Boot#### and the order variables in the global namespace, backups
    (Boot + 8 digits) and anything else in the vendor one."""
    out = {}
    for name, value in variables.items():
        guid = r.GLOBAL if len(name) == 8 and name.startswith("Boot") or name in ("BootOrder", "BootNext") else r.VENDOR
        out[(guid, name)] = value
    return out


class Comparable(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("unlisted options with their numbers swapped", True,
             store(Boot0000=A, Boot0001=B), store(Boot0000=B, Boot0001=A)),
            ("an unlisted copy more", False,
             store(Boot0000=A), store(Boot0000=A, Boot0001=A)),
            ("listed options swapped", False,
             store(BootOrder=order(0, 1), Boot0000=A, Boot0001=B),
             store(BootOrder=order(0, 1), Boot0000=B, Boot0001=A)),
            ("options BootNext names swapped", False,
             store(BootNext=order(0), Boot0000=A, Boot0001=B), store(BootNext=order(0), Boot0000=B, Boot0001=A)),
            ("options with a backup swapped", False,
             store(Boot00000000=A, Boot0000=A, Boot0001=B), store(Boot00000000=A, Boot0000=B, Boot0001=A)),
            ("another variable differs", False,
             store(Boot0000=A, Other=(3, "00")), store(Boot0000=A, Other=(3, "01"))),
        ]
        for name, same, x, y in cases:
            with self.subTest(name):
                self.assertEqual(r.comparable(x) == r.comparable(y), same)


class FinalStates(unittest.TestCase):
    def test_a_settled_machine_ends_in_its_last_state_only(self):
        s1, s2 = store(Boot0000=A), store(Boot0000=B)
        self.assertEqual(r.final_states([s1, s2, s2, s2]), [r.comparable(s2)])

    def test_a_run_may_end_a_boot_behind(self):
        reset, launched = store(Flag=(3, "00")), store()
        finals = r.final_states([reset, launched, reset, launched])
        self.assertIn(r.comparable(reset), finals)
        self.assertIn(r.comparable(launched), finals)
        self.assertNotIn(r.comparable(store(Flag=(3, "01"))), finals)
        self.assertNotIn(r.comparable(store(Flag=(3, "01"))), r.final_states([store(Flag=(3, "01")), reset, launched]),
                         "two boots before the end is too far behind")


if __name__ == "__main__":
    unittest.main()
