// The rollback wrapper's construction and destruction.
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include "yrsa_Trako/upd_rollback_messages.h"

#include <string>

UpdRollbackWrapper::UpdRollbackWrapper() {
    m_rollbackMethod = 0;
    if (getTrakoError() != 0) {
        KOBAL_LOG(secureKobalError);
        throw getTrakoError();
    }
    secureKobalInit();
    if (!m_bReady) {
        KOBAL_LOG(std::string(" Error in Update Rollback Wrapper Constructor ") + secureInitError + " error code " +
                  std::to_string(getTrakoError()));
        throw getTrakoError();
    }
    KOBAL_LOG(secureKobalSuccess);
}

UpdRollbackWrapper::~UpdRollbackWrapper() = default;
