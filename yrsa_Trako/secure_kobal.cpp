// The secureKobal object: the library's start-up and shutdown.
#include "yrsa_Trako/secure_kobal.h"

#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/kobal_session.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace {

constexpr int kSessionRounds = 36;
constexpr uint16_t kSessionWatchdogSeconds = 1200;
constexpr unsigned kSecondsBetweenSessionRounds = 2;
constexpr uint32_t kPrePellowPayloadLimit = 0x1D00000;  // 29 MiB
constexpr uint32_t kPayloadLimit = 0x12400000;          // 292 MiB
constexpr int kRestartRounds = 24;
constexpr uint16_t kRestartWatchdogSeconds = 60;

std::string lowerHex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Runs one shutdown step; a step that throws is logged and skips nothing after it.
template <typename Step>
void shutdownStep(Step&& step) noexcept {
    try {
        step();
    } catch (const std::bad_alloc&) {
        logKobalMsg(__FILE__, __LINE__, "secureKobal::~secureKobal() caught bad allocation excepton occured ");
    } catch (...) {
        logKobalMsg(__FILE__, __LINE__, "secureKobal::~secureKobal() caught excepton occured ");
    }
}

}  // namespace

bool CSignalHandler::setupSignalHandlers() {
    KOBAL_LOG("Inside CSignalHandler::setupSignalHandlers()");
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) {
        KOBAL_LOG("CSignalHandler::setupSignalHandlers() : signal is failed");
        return false;
    }
    // A handler the host program installed takes the interrupt without ending the process (the device module
    // records it and acts on it once its end steps are done): replacing it with "ignore" would lose the stop. An
    // interrupt the program was started with ignored stays ignored. Only the default action, which would end the
    // process in the middle of a staging operation, is turned into "ignore".
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return true;
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
        KOBAL_LOG("CSignalHandler::setupSignalHandlers() : signal is failed");
        return false;
    }
    return true;
}

secureKobal::secureKobal(TrakoNoStartUp) {
    // The members took their initial values above; the debug log comes first so that everything after it is
    // logged.
    openKobalDebugLog(__FILE__, __LINE__);
}

secureKobal::secureKobal() : secureKobal(kTrakoNoStartUp) {
    m_bStartedUp = true;
    try {
        m_bFreshInstall = false;
        m_bHalWasRunning = IsHalDaemonRunning();
        CSignalHandler handler;
        handler.setupSignalHandlers();

        if (!secureKobalInitIPMI()) {
            KOBAL_LOG("TRAKO Library initialization failed");
            return;
        }
        // Also drops an error 20 that reading the Kobal type stored: initialisation asks again.
        storeErrorInfo(TRAKO_SUCCESS);
        getLinuxOSVer();
        if (m_osType == -1) KOBAL_LOG("Unsupported OS");

        const char* arbitratorTest = nullptr;
        if (m_osType == ESX || m_osType == ESX4 || m_osType == ESX4_1) {
            arbitratorTest = "ps aux | grep -v grep | grep -q vmware-usbarbitrator > /dev/null";
        } else if (m_osType == ESXi) {
            arbitratorTest = "ps | grep -i -q vmware-usbarbitrator  > /dev/null";
        }
        if (arbitratorTest != nullptr) {
            const int status = CurrentCommandRunner().RunShell(arbitratorTest);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                KOBAL_LOG("usbarbitrator serice is running.. please stop it");
                storeErrorInfo(TRAKO_USBARBITRATORRUNNING);
                m_bReady = false;
                return;
            }
        }
        if (!udevhalInstall()) KOBAL_LOG("Udev and Hal Installation failed");
    } catch (...) {
        // The constructor never throws: a start-up that could not finish leaves the library unusable.
        KOBAL_LOG("TRAKO internal error");
        storeErrorInfo(TRAKO_INTERNALERROR);
        m_bReady = false;
    }
}

bool secureKobal::secureKobalInitIPMI() {
    m_bReady = false;
    if (InitWexoIPMILibrary() != 0) {
        KOBAL_LOG("Loading or Intialization of Wexo IPMI Library Failed");
        storeErrorInfo(TRAKO_IPMILIBFAILED);
        return false;
    }
    m_bReady = true;
    m_kobalType = GetKobalType();
    return true;
}

int secureKobal::secureKobalInit() {
    m_bReady = false;
    if (!getLinuxOSVer() || m_osType == -1) {
        KOBAL_LOG("Unsupported OS");
        return 0;
    }

    KOBAL_LOG("Entering GetSystemGeneration");
    if (GenerationType == -1) {
        GenerationType = RequestSystemGeneration();
    } else {
        KOBAL_LOG("GetSystemGeneration : Returning Cached Value:" + std::to_string(GenerationType));
    }
    if (GenerationType > kGenerationTavik) {
        m_bReady = true;
        KOBAL_LOG("INFO - This is >Tarsel server. SecureKobal IPMI calls are not supported.");
        KOBAL_LOG("Exiting secureKobalInit()");
        return 1;
    }

    int result = 0;
    m_kobalType = GetKobalType();
    if (m_kobalType != 0) {
        if (!IsKobalEnabled()) {
            KOBAL_LOG("Kobal is disabled.");
            storeErrorInfo(TRAKO_KOBALDISABLED);
        } else {
            bool open = false;
            for (int round = 0; round < kSessionRounds && !open; ++round) {
                open = BeginKobalSessionExtended(kSessionWatchdogSeconds);
                if (!open) {
                    KOBAL_LOG("BeginKOBALSessionExt Session failed trying with BeginKobalSession");
                    open = BeginKobalSession(kSessionWatchdogSeconds);
                }
                if (!open) sysio::sleep_seconds(kSecondsBetweenSessionRounds);
            }
            if (!open) {
                KOBAL_LOG("Begin Kobal Session Failed.");
            } else {
                KOBAL_LOG("Kobal Session Handle(" + lowerHex(m_session.handle & 0xFF) + ", " +
                          lowerHex(m_session.handle >> 8) + ")");
                getPartInfo(getPartIndexInfo());
                const bool detached = DetachAll();
                if (!detached && !partitionHolders(kAllStagingSlots, kAllStagingSlots).empty()) {
                    // What an earlier run left is still mounted and attached: no drop box is deleted under it,
                    // and no copy is begun over it. The number the detach stored (23) is the start-up's.
                    KOBAL_LOG("secureKobalInit could not detach what an earlier run left; nothing deleted");
                } else {
                    if (!detached) {
                        // Nothing of the staging storage is mounted, so nothing can be lost under a detach: a
                        // controller that refuses it must not keep every later run from staging.
                        KOBAL_LOG("secureKobalInit: the controller refused to detach every slot; nothing is mounted, "
                                  "so the start-up goes on");
                        storeErrorInfo(TRAKO_SUCCESS);
                    }
                    const uint16_t mask = getDynPartIndexInfo();
                    bool deletionHeldBack = false;
                    if (mask != 0) {
                        KOBAL_LOG("secureKobalInit some dynamic paritions exists.");
                        // True whenever the session was open: that the drop box was not deleted because the host
                        // still holds it shows only in the number its deletion left (23). Nothing above leaves 23
                        // on this way: a detach that failed so did not come here.
                        deleteDynPartWithName(mask, dynDriveName);
                        deletionHeldBack = getTrakoError() == TRAKO_DETACHFAILED;
                    } else {
                        KOBAL_LOG("secureKobalInit dynamic parition doesn't exists.");
                    }
                    if (deletionHeldBack) {
                        KOBAL_LOG("secureKobalInit could not delete the drop box an earlier run left: the host still "
                                  "holds it");
                    } else {
                        m_bReady = true;
                        result = 1;
                    }
                }
            }
        }
    }
    m_maxPayloadSize = GenerationType < kGenerationPellow ? kPrePellowPayloadLimit : kPayloadLimit;
    return result;
}

secureKobal::~secureKobal() {
    if (m_bStartedUp) {
        shutdownStep([&] { m_cfgList.clear(); });
        shutdownStep([&] {
            if (m_session.handle != 0 && !EndKobalSession()) KOBAL_LOG("EndKobalSession failed");
        });
        m_session = sessionHandle{};
        shutdownStep([&] {
            if (m_bRestart == 0) return;
            if (m_kobalType == 2 || m_kobalType == 3) {
                sysio::sleep_seconds(60);
                KOBAL_LOG("KOBAL Lite/Liter NOT resetting Orlix");
                return;
            }
            rstOrlix();
            sysio::sleep_seconds(60);
            for (int round = 0; round < kRestartRounds; ++round) {
                if (BeginKobalSessionExtended(kRestartWatchdogSeconds) || BeginKobalSession(kRestartWatchdogSeconds)) {
                    EndKobalSession();
                    sysio::sleep_seconds(60);
                    return;
                }
                sysio::sleep_seconds(10);
            }
            KOBAL_LOG("Reboot wait timeout reached");
        });
        shutdownStep([] { ReleaseWexoIPMILibrary(); });
        shutdownStep([&] {
            const bool removed = udevhalUninstall();
            KOBAL_LOG("Udev and Hal udevhalUninstall ");
            if (!removed) KOBAL_LOG("Udev and Hal Uninstallation failed");
        });
        shutdownStep([] {
            CPlatformLayer::unloadUSB();
            KOBAL_LOG("secureKobal::~secureKobal() after delete m_pNotificationThread ");
        });
    }
    closeKobalDebugLog();
}

int Ascii2Hex(const std::string& text) {
    std::istringstream in(text);
    int value = 0;
    in >> std::hex >> value;
    return in.fail() ? 0 : value;
}
