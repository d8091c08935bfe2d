// The probe program: everything but the entry point lives in probe_core.
#include "probe.h"

int main(int argc, char **argv)
{
    return probe_main(argc, argv);
}
