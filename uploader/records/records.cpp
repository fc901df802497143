// The records subsystem: SavedVariables reader, upload pass, combat-log facts.
