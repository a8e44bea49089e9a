import unittest

import _tamzel


class ModuleSurface(unittest.TestCase):
    def test_imports_with_its_docstring(self):
        self.assertEqual(_tamzel.__doc__, "Python module for Tamzel workflow library.")


if __name__ == "__main__":
    unittest.main()
