// The hw tests' board set-up, linked once into this program for the UHCI and
// OHCI tests.
#include "tests/hw/hw_fixture.cpp"
