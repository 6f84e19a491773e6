// The shared library's code all comes from the internal library; this unit only gives the target a source.
