// Keeps the peer library non-empty before the first peer model exists.
