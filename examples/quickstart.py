"""Quick start: import the engine and show what it offers."""
import _tamzel

print(_tamzel.__doc__)
for name in _tamzel.__all__:
    print(" ", name)
