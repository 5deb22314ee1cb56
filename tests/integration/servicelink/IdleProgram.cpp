#include <unistd.h>

// Stands in for the service program in tests: does nothing until a signal ends it.
int main()
{
    while (true) {
        ::pause();
    }
}
