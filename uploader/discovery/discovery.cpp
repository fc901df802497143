// The discovery subsystem: installations, product database, saves, client contract.
