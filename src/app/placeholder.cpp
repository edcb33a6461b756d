// Replaced by the caption window's sources.
