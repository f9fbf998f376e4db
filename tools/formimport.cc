#include "tools/formimport.h"
namespace formstore {
int formimport_main(int, char**) { return 0; }
}
