// The maker's SCSI host adapter driver vnlsc: controller information,
// statistics, target statistics and the management information check.
#include "sim/storage/host_adapter.h"

namespace sim {

namespace {
bool vnlsc_answers(int op) { return op == 7 || op == 8 || op == 9 || op == 99; }
}  // namespace

const HbaDriver hba_vnlsc = {"vnlsc", "Varnel Fast-SCSI-2 HBA", vnlsc_answers};

}  // namespace sim
