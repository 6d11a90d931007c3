"""Engine plug-in of the bench."""
