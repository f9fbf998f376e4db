#ifndef FORMSTORE_TOOLS_FORMIMPORT_H_
#define FORMSTORE_TOOLS_FORMIMPORT_H_

namespace formstore {

int formimport_main(int argc, char** argv);

}  // namespace formstore

#endif
