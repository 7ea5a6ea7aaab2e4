#pragma once

// The staging library's one object: the client of the management controller's staging storage (Kobal). It holds
// the Kobal session, the copy list, the last staging error number and what the library learnt about the host and
// the controller. Every operation of the library is a member of it or of UpdRollbackWrapper, which derives from
// it; the device module creates it only as that base.
//
// Error convention: inside an operation a failure is thrown as a staging error number (`unsigned char`,
// trako_error.h); the operation's boundary (runOperation) stores it, logs the failure and returns the operation's
// failure value, so no exception leaves an operation unless its own description says so. Callers read the number
// with getTrakoError; nothing clears it but the operations that store 0 on purpose.
//
// The library runs on one thread; neither the members nor the process-wide state beside them are guarded.

#include "yrsa_Trako/copy_list.h"
#include "yrsa_Trako/trako_debug_log.h"
#include "yrsa_Trako/trako_error.h"

#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <sstream>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

struct _WexoIPMICommandData;

// The Kobal session as the controller handed it out.
struct sessionHandle {
    uint16_t handle = 0;       // sent in data bytes 1-2 of every in-session request, low byte first
    bool bActive = false;      // a session is open
    uint16_t partMask = 0;     // bit mask of the static partitions
    uint16_t dynPartMask = 0;  // bit mask of the dynamic partitions
};

// What an operation's boundary writes when its body fails.
struct TrakoOperationLines {
    // The operation's failure line, as a rule its name followed by " failed"; empty: none.
    std::string_view failed;
    // Written after `failed` when the body met an exception that is no staging error number.
    std::string_view internalError = "TRAKO internal error";
    // Staging error numbers that, once stored, are thrown on to the caller rather than turned into the failure
    // value (0: none). The attach operations pass a block-listed USB storage driver (65) on this way, and the
    // attach a mount of another partition that still stands where it would mount (23).
    std::array<eTrakoErrorCode, 2> passedOn{};
};

// A mount this object made of a staging partition: where, which partition the controller had attached (its slot
// bits in wire order, as the rows keep them; both 0 when the caller did not say, as when the controller attached
// the drop box on its own) and the disk it was made from (the device node's identity at the mount).
struct StagingMount {
    std::string folder;
    uint16_t staticMask = 0;
    uint16_t dynMask = 0;
    std::string node;  // the disk's device node, as a host path
    uint64_t nodeDevice = 0;
    uint64_t nodeInode = 0;
    uint64_t nodeRdev = 0;
    // Its last unmount stayed busy through a whole round of tries: until it is used again, a later unmount of it in
    // the same run is tried once, without waiting. The failed copy after that round detaches the drop box again in
    // its clean-up, and a guard once more before it returns: each would wait another minute for a holder that just
    // kept it a minute.
    bool stayedBusy = false;
};

// Selects the constructor that builds the object without the library's start-up: the members' initial values and
// the debug log only, and a destructor that then only closes the log. For the tests of single operations, which
// bring up just the pieces they need.
struct TrakoNoStartUp {
    explicit TrakoNoStartUp() = default;
};
inline constexpr TrakoNoStartUp kTrakoNoStartUp{};

class secureKobal {
public:
    // The library's start-up: debug log, SIGINT kept from ending the process, IPMI library and Kobal type, OS
    // detection, refusal when the VMware USB arbitrator runs, udev rules. Never throws: the outcome is m_bReady and getTrakoError.
    secureKobal();
    // Takes the members' initial values and opens the debug log when the marker file exists; nothing else.
    explicit secureKobal(TrakoNoStartUp);
    // Ends the session, releases the IPMI library, removes the udev rules and unloads the USB storage driver when
    // this process loaded it (each step on its own, so one failing step skips none of the others), then closes the
    // debug log. An object built without start-up only closes the log.
    virtual ~secureKobal();

    secureKobal(const secureKobal&) = delete;
    secureKobal& operator=(const secureKobal&) = delete;

    // Tells the management controller that a cold power cycle is pending (controller state flag 5): 0 when the
    // flag was set, -1 when it was not.
    int32_t regPowerCycle();

    // ---- staging error numbers

    void storeErrorInfo(eTrakoErrorCode number) { m_errorCode = number; }
    // The number stored last; 0 = none.
    eTrakoErrorCode getTrakoError() const { return m_errorCode; }

    // The boundary every operation's body runs in. A thrown staging error number is stored, the failure line
    // logged and `failureValue` returned (or the number thrown on, see TrakoOperationLines::passedOn); any other
    // exception logs the failure line and the internal-error line, stores 31 and returns `failureValue`. The log
    // lines carry the caller's source location.
    template <typename Result, typename Body>
    Result runOperation(Result failureValue, const TrakoOperationLines& lines, Body&& body,
                        std::source_location where = std::source_location::current());

    // ---- host detection

    // Detects the host's operating system once into m_osType; false (m_osType stays -1) only when the process is
    // not root.
    bool getLinuxOSVer();
    // Whether the host is ESXi (detecting the operating system first when needed).
    bool isESXiOS();

    // ---- udev rules and the hal daemon (udev_hal.h)

    // Installs the package's two rule files and has udev reload its rules; on SUSE stops the hal daemon when it
    // was running (m_bHalWasRunning). True only on REDHAT hosts whose reload ran, and on SUSE hosts whose running
    // hal daemon was stopped; other OS types get the files in all three rule folders and false.
    bool udevhalInstall();
    // Removes the rule files, reloads the rules and, on SUSE, starts the hal daemon again when it was running.
    // Always true.
    bool udevhalUninstall();
    // Has udev reload its rules: "/sbin/udevadm", else "/sbin/udevcontrol", else udevadm found on PATH; true when
    // there is no tool at all. False only when the reload command cannot be run.
    bool RestartUdevRules();
    // Copies a rule file (a bare name, from the working folder) into a rule folder and makes it mode 755. Both
    // arguments must be fixed texts: they become part of a shell command.
    bool CopyFile(const std::string& fileName, const std::string& directory);
    // True when the hal daemon's init script says, by its status request's exit status 0 and its text, that the
    // daemon runs.
    bool IsHalDaemonRunning();
    bool StartHalDaemon();
    bool StopHalDaemon();

    // ---- Kobal requests (the request layer, kobal_request.h)

    // Sends Kobal sub-command `sub` in `record` (the caller filled data bytes 1 and on): 0 on success, else the
    // request layer's result. A pending command (completion code 2) is polled until it ends. Takes over the
    // session handle from response data bytes 0-1 of every successful response whose bytes are not 0. Senders pass
    // IPMIReqBuf: a polled command's outcome is the completion code the poll leaves there.
    uint8_t IPMIRequest(uint8_t sub, _WexoIPMICommandData& record, uint16_t requestLength, uint16_t responseLength);
    // Polls GetKOBALStatus for `sub` once a second, at most `rounds` times, while the controller reports it pending;
    // true when the last status read is 0 (done).
    bool PollKobalCmdComplete(int rounds, uint8_t sub);
    // True when a session is open; otherwise stores staging error 2.
    bool IsSessionActive();

    // ---- sessions and controller queries (kobal_session.cpp)

    // Opens a Kobal session with the watchdog time given. Fails with 29 while one is open, and with 5 (generation
    // type 0) or 63 when the controller refuses.
    bool BeginKobalSession(uint16_t watchdogSeconds);
    // The same through BeginKOBALSessionExtended; an open session is kept and counts as success (no request).
    bool BeginKobalSessionExtended(uint16_t watchdogSeconds);
    // Ends the session and forgets it (handle and masks); fails with 2 without one and 30 when refused.
    bool EndKobalSession();
    // The generation type 0-7 (kobal_session.h): the cached one once the library's initialisation asked,
    // else the controller's answer now (0 when the request failed).
    static int32_t GetSystemGeneration();
    // The Kobal type 0-3 as the controller reports it; 0 with error 20 when it does not answer.
    int32_t GetKobalType();
    // Whether Kobal is enabled; a package with the recovery component ID passes while the embedded maintenance
    // feature is in recovery. Error 45 when the controller does not answer.
    bool IsKobalEnabled();
    // True when the package's component ID is the one allowed to stage during maintenance recovery.
    bool byPassRecoveryState();
    // The Kobal type as last learnt. Nothing calls it.
    int32_t IsKobalPresent() const { return m_kobalType; }
    // The controller capability query's request result (0: answered with success). Nothing calls it.
    uint8_t iSQuorvinOrlix();
    // Sets a controller state flag (5: a cold power cycle is pending): 0 on success, 1 with error 49.
    int32_t setStateFlag(uint8_t value);
    // Number of power supplies: 0 when the controller answered, else -1. Nothing calls it.
    int32_t getPSCount(int32_t& count);
    // Firmware data of one power supply: 0 when the controller answered, else -1. Nothing calls it.
    int32_t getPSUVersion(uint8_t index, uint32_t& version, std::string& text, uint32_t& flag);

    // ---- partition tables (get_kobal_info.cpp, kobal_part_info.cpp)

    // Ask the controller for the occupied slots and store both masks (host order) in m_session; return the static
    // or the dynamic one. Without a session 0 (error 2); after a failed request the mask stored before.
    uint16_t getPartIndexInfo();
    uint16_t getDynPartIndexInfo();
    // Asks the name in every slot 0-7 of a static mask and records the slot in the partition's row of
    // kobalPartInfo. True when a session was open.
    bool getPartInfo(uint16_t mask);
    // Asks the lowest slot 0-7 of a dynamic mask and records it in the drop box's row. True when a session was
    // open.
    bool getDynPartInfo(uint16_t mask);
    // The number of a partition name "KOVnnn" (characters 4-6; the first three are not checked); 0 when it is
    // none.
    static uint16_t getPartIndex(std::string name);

    // ---- drop boxes (drop_box.cpp, get_kobal_info.cpp)

    // Has the controller create the drop box `name` for `size` bytes; `granted` receives the bytes allocated
    // (0 on failure). Errors 2, 22, 35, 36 (more than 2 GiB, or more than the 16-bit unit count can carry).
    bool CreateDropBox(const char* name, uint32_t size, uint32_t* granted);
    // Deletes the dynamic partition of a host-order mask, or with 0 the drop box of kobalPartInfo's row 0, which
    // it leaves as it was. Errors 2, 44, and 23 without a request while the host holds it mounted or its disk is
    // held elsewhere (partitionHolders).
    bool DeleteDropBox(uint16_t mask);
    // Deletes the first slot of `mask` whose partition has `name` (ASCII case ignored). True when a session was
    // open.
    bool deleteDynPartWithName(const uint16_t& mask, const std::string& name);

    // ---- package versions and component identity (package_versions.cpp)

    // The smallest component ID of package.xml in the working folder, as written; error 53 when there is none,
    // or when it could not name a folder.
    bool get_comp_id(std::string& compId);
    // The vendorVersion of a package description's root; error 53 when it cannot be read.
    bool getVendorVersion(const std::string& path, std::string& version);
    // Whether the package kept under <mountPoint>\<m_compId>\current has the same vendor version as the package
    // (ASCII case ignored). False when the comparison could not be made.
    bool compareVendorVersion(const std::string& mountPoint, bool& match);
    // The names in a folder, "." and ".." left out, unsorted. False (error 31) when it cannot be opened.
    bool system_specific_list_dir(std::string path, std::vector<std::string>& names);

    // ---- the copy list (copy_list.cpp)

    // Opens an empty copy list; fails with 12 while one is open (its entries stay).
    bool StartCopyFile();
    // Appends one operation to the open list. Errors 6 (no source), 7 (no destination), 9 (no open list), 8 (the
    // source cannot be read or digested), 57 and 58 (signedunzip without its ".sig" file or package.xml). The same
    // source and destination a second time add nothing and count as success. `sourceFolder`: a file copy's
    // cfgEntry::sourceFolder.
    bool AddFile(std::string source, std::string destination, exmlMode mode, digestType digest,
                 JudgedFolder sourceFolder = {});
    // A file copy with an MD5 digest, whose sequence number is counted up before it is taken. `unused` is ignored.
    bool AddFile(std::string source, std::string destination, bool unused);
    // Closes the list; its entries stay until the next StartCopyFile.
    bool EndCopyFile();
    // The drop-box size for the list's file copies: `size` (callers pass 0) plus their bytes, at least 64 KiB and
    // rounded up to 32 KiB, plus a margin of 1 MiB (5 MiB when the list starts with a signed archive). Added in 64
    // bits: the caller refuses what no drop box can hold.
    void CalculateAndAdjustPayloadSize(uint64_t& size);

    // ---- the single-command staging copy (complete_copy_file.cpp)

    // Creates the drop box for the open copy list, fills it (package files under "payload/" and the manifest
    // "input_secupd.xml"), detaches it and hands the manifest's SHA-256 digest to the controller, whose verdict
    // it polls. Fails with 59 before any drop box exists when the list needs more than m_maxPayloadSize; 64 (no
    // drop box), 27 (not attached or not filled), 23 (the detach or its unmount failed), 24 (the hand-over was
    // refused or the controller failed the copy), 47 (the controller found the digests wrong), 65 or 31. After a
    // failure the drop box is detached, unmounted and deleted (left only while the host cannot unmount it).
    // Closes the copy list either way.
    bool CompleteCopyFileQuorvinPlus(digestType digest);
    // One round: puts the copy list's entries from `position` on into the mounted drop box and their File
    // elements into the manifest, as far as `dropBoxSize` (less 1 MiB) allows; a file larger than that goes in as
    // one chunk "FileChunk<k>" per round. Advances `position` past what it placed; false (position unchanged) when
    // a copy or an element failed.
    bool populateDynPartQuorvinPlus(std::string mountPoint, std::ostringstream& manifest, uint64_t& position,
                                    uint64_t dropBoxSize);
    // The digest hand-over: the hash header, then the digest in parts of ten characters. False at the first
    // request the controller refused; nothing after it is sent.
    bool SecureKobalCopyQuorvinPlus(sessionHandle session, std::string digest, digestType digestType);
    // The parts alone: length / 10 + 1 requests (the last one carries the rest, possibly nothing). False at the
    // first refused part.
    bool SendHashPart(sessionHandle session, std::string digest);

    // ---- the older method's chunked staging copy (complete_copy_file.cpp)

    // Stages the open copy list through one drop box in rounds (attach, fill, manifest "update.xml", detach,
    // hand-over of its MD5 with sub-command 9), deletes the drop box and checks every copy by MD5. Fails with 64
    // (no drop box), 27 (not attached or not filled: detached and deleted), 24 (hand-over refused: deleted), 23
    // (the detach failed), 25 (the final deletion failed), 47 (a copy differs), 65 (USB storage refused) or 31.
    // Closes the copy list either way; after a failure the drop box is detached, unmounted and deleted (left only
    // while the host cannot unmount it).
    bool CompleteCopyFile();
    // One round: the entries from `position` on that fit into what `dropBoxSize` leaves less 1 MiB, or one chunk
    // "FileChunk<k>" of a file too large for the drop box, which ends the round. Advances `position` past what it
    // placed; false (position unchanged) when a copy, a read or an element failed.
    bool populateDynPart(std::string mountPoint, std::ostringstream* manifest, uint64_t& position,
                         uint64_t dropBoxSize);
    // The hand-over of a manifest's MD5 text: a start request naming the drop box and `value`, then the text in
    // four parts. False at the first request the controller refused; nothing after it is sent.
    bool SecureKobalCopy(sessionHandle session, std::string digest, uint16_t value);
    // Attaches the partition of the first entry and compares the MD5 of every filecopy and fileappend entry's copy
    // there with the entry's hash; "-1" (unreadable) on either side never matches. Errors 3 (no static partition
    // named), 37, 47 (the partition is detached), 23, 31.
    bool VerifyCopyFiles();

    // ---- the signed-unzip secure update and the drop-box population (signed_unzip.cpp)

    // Hands the copy list's signed archive (its first entry, mode signedunzip) to the controller: announces the
    // payload size (BeginSecureUpdate), whereupon the controller provides the drop box; mounts it, copies the
    // archive, its ".sig" file and package.xml of the working folder into it with the one-entry manifest
    // "update.xml", unmounts it and hands over the manifest's MD5 (ProcessSecureUpdate), then closes the update
    // (EndSecureUpdate). Errors 59 (more than m_maxPayloadSize; nothing sent), 60, 61 and 62 (a step refused or
    // unanswered), 27 (an empty list, or the drop box not mounted or not filled), 23 (the host could not unmount
    // the drop box: nothing handed over) and 31; after 27, 61, 23 and 31 the begun update is closed once the drop
    // box is unmounted. Only a drop box the host cannot let go of stays mounted, its update left open, for the
    // next start-up. Closes the copy list either way.
    bool CompleteSignedUnzip();
    // The three requests of a secure update: true when the controller answered with completion code 0. They store
    // no error number.
    bool beginSecureUpdate(sessionHandle session, uint32_t payloadSize);
    // `digest`: the manifest's MD5 as 32 hexadecimal digits, sent as its 16 bytes; anything else sends nothing.
    bool processSecureUpdate(sessionHandle session, std::string digest);
    bool endSecureUpdate(sessionHandle session);
    // Copies the first copy-list entry's archive, its ".sig" file and package.xml of the working folder into the
    // drop box mounted at DynMountPoint and adds the entry's File element to `manifest`. False (error number
    // untouched) when a copy or the element failed.
    bool populateDynPart(std::ostringstream* manifest);
    // Creates the drop box, fills it with the open copy list (the single-command layout) and its manifest
    // "input_secupd.xml", and leaves it created and detached for a later request; nothing is handed over. Errors
    // 59 (a list that needs more than one drop box), 64, 27 (not attached or not filled: detached and deleted),
    // 23, 65 and 31. Closes the copy list either way.
    bool copyPayloadtoDynamicPartition();
    // Deletes the drop box the partition table's row 0 names.
    bool deleteDynamicPartition();

    // ---- current and previous package copies in KOV022 (package_copies.cpp)

    // Reads KOV022's folder of the package's component and adds the folder entries its state calls for to the
    // open copy list: the folders on a first install (m_bFreshInstall), deletes of current's files when the same
    // version is kept there (`match`), nothing for another version. KOV022 is detached on every way out. False
    // when the partition could not be read (previous without current among them), an entry was refused or the
    // detach did not happen (23: the host still holds it mounted).
    bool AttachAndCompare(bool& match);
    // Adds the entries for one package file, with those for package.xml and the folders on the first call after
    // StartCopyFile (false also when KOV022 could not be detached after its look); later calls reuse the first
    // call's component ID and fresh-install state.
    bool AddNFile(std::string file);
    // Adds deletes of every name in current and, when previous is missing, its dirmake.
    bool ReplaceCurrentFolder(const std::string& mountPoint);
    // Adds the dirmake entries of previous and current; false when m_bFreshInstall is clear.
    bool MakeFreshInstall();
    // `fresh` := neither current nor previous is among `names`. Always true.
    bool IsFreshInstall(std::string unused, std::vector<std::string> names, bool& fresh);
    // Appends a filedelete entry for a staging path, also while no copy list is open.
    bool DeleteKobalFile(std::string path);

    // ---- stage-and-update requests (stage_and_update.cpp)

    // Whether the controller offers the single-command staging method.
    bool checkIfQuorvinPlusIPMISupported();
    // The package verification the controller supports: 3 (signature) or 2 (SHA-256), also when it cannot say.
    digestType QuerySupportedSecurtyMethod();
    // The maintenance service's state 0-5 (a state above 5 counts as 0, ready), -1 when the controller did not
    // answer. One request: the caller polls.
    int32_t pollForQoroStatus();
    // Has the controller stage, or stage and apply, the drop box's package; polls its work to the end. Errors 2,
    // 66 (refused, failed, or no usable answer after 10 repeats), 67 (not supported), 68 (controller firmware
    // update first), 55 (maintenance service disabled).
    bool sendIPMICommandToStageAndUpdate(bool stageAndUpdate, digestType digest);
    // Polls the staging work: 0 done, 1 done and a reboot is required, -1 failed or timed out (all 32 bits set).
    uint32_t pollForStatus();
    // The request of function byte 0x40: true when the controller answered 9. Nothing calls it.
    bool StagevACResetRequestSIPMI();

    // ---- maintenance log query and dependency check (query_qvx.cpp)

    // Puts a maintenance-log request (12 current, 13 history, 14 event records) through a drop box of its own and
    // appends the controller's answer "output.xml" (up to its first NUL byte) to `out`. Errors 2, 32, 14 (an
    // attach refused), 23, 24, 33 (no answer file), 25 (the final deletion), 31 (the request not written); a
    // failed drop-box creation keeps its own number. After a failure the drop box is detached and deleted. USB
    // storage refused on the host (65) leaves as an unsigned char exception, the drop box left for the next
    // start-up to remove. The drop box is never left attached.
    bool QueryQVX(std::stringstream& out, exmlMode mode);
    // Has the controller check the dependencies of package.xml in the working folder (`mode` must be 15): true
    // when they are met or when the controller does not offer the check; false when they are not (the answer
    // after its XML declaration appended to `out`, no error number stored) or the check failed (errors as
    // QueryQVX, 54 for another mode, 31 when package.xml was not copied, 65 like any other number).
    bool doDepCheck(std::stringstream& out, exmlMode mode);
    // 1 monolithic system, 0 modular system, -1 the controller did not answer.
    int isMonolithic();
    // Whether the controller offers the dependency check: 1 yes, 0 no, -1 the controller did not answer.
    int isDepCheckSupported();

    // ---- start-up (secure_kobal.cpp)

    // Asks the controller for generation, Kobal type and enabled state, opens the Kobal session and detaches and
    // deletes what an earlier run left attached. Non-zero when the session was opened, or on generation types 6
    // and later (no session there); success is m_bReady. Not ready, with 23 and nothing deleted, when what an
    // earlier run left could not be detached because it is still mounted or held (partitionHolders), and not ready
    // with 23 when the drop box it left could not be deleted for that reason; a detach the controller refuses while
    // nothing is mounted is logged, and the start-up goes on.
    int secureKobalInit();
    // Brings the IPMI library up and reads the Kobal type; false with error 46 when the library does not come up.
    bool secureKobalInitIPMI();

    // ---- attaching and detaching partitions (attach_partition.cpp)

    // Attaches the partitions of both masks (wire order, as the rows keep them) with one request and mounts them:
    // the static one of row `index` read-only, the drop box read-write; five attempts. Throws 65 (unsigned char)
    // when USB storage is refused, and 23 before any request when a mount of the same label that this object
    // still holds is of another partition or of a disk that is gone (standingMountOf); other failures are false
    // with the number stored (2, 3, 37, 27).
    bool AttachPartition(uint16_t staticMask, uint16_t dynMask, uint16_t index);
    // Unmounts, sends the detach request and cleans the host (ESX SCSI entries, ESXi volume folders). A partition
    // the host still holds mounted (standingMounts), or whose disk something holds elsewhere (heldStagingDisks), is
    // not detached (23, no request); the disks stay claimed until the request is answered. Errors 2, 3, 23.
    // `logFailures` only adds the two failure lines.
    bool DetachPartition(uint16_t staticMask, uint16_t dynMask, uint16_t index, bool logFailures);
    // One static partition by row, or by its name "KOVnnn". Errors 3, 37 (attach), 23 (detach); the attach by
    // index throws 65 on, the one by name stores it and returns false.
    bool AttachKobalPartition(uint16_t index);
    bool AttachKobalPartition(std::string name);
    bool DetachKobalPartition(uint16_t index);
    bool DetachKobalPartition(std::string name);
    // Unmounts the partitions this object mounted and what an earlier, killed run left mounted, then detaches
    // every slot of both kinds. While any of them stays mounted or held (partitionHolders) no detach request goes
    // out (23).
    bool DetachAll();
    // The folders on which the host holds mounted a partition of these masks (wire order): this object's own
    // mounts of them, what an earlier, killed run left mounted (trako::LeftOverMountFolders), which counts as any
    // partition of its kind, as does an own mount whose partition was not named, and every other mount of the
    // host that comes from a staging disk (trako::StagingDiskMounts): the disk of one of this object's mounts is
    // that mount's partition; any other counts as the static partition of its label once the row's mask is known,
    // else as any partition of its kind (every drop box is "SECUPD"). Nothing the host holds mounted is detached or
    // deleted: the disk would go from under the mount, with what the host has not written yet, and leave the
    // folder a mount of a disk that is gone.
    std::vector<std::string> standingMounts(uint16_t staticMask, uint16_t dynMask) const;
    // The staging disks of these masks attached to the host that something holds though no mount table of this
    // mount namespace shows it: a mount of them in another mount namespace, or a volume of them unmounted lazily that
    // a program still uses (trako::HeldStagingDisks), as "<node> (<label>)"; a disk counts as the partition of its
    // label as for standingMounts; one that cannot be judged (its node cannot be opened while the kernel still lists
    // it) counts as held. None on ESXi, where the host mounts the volumes itself.
    std::vector<std::string> heldStagingDisks(uint16_t staticMask, uint16_t dynMask) const;
    // Whatever keeps a partition of these masks from being detached or deleted: standingMounts, and when none stands
    // heldStagingDisks.
    std::vector<std::string> partitionHolders(uint16_t staticMask, uint16_t dynMask) const;
    // Attaches the static partition of `index`, takes its file-system statistics and detaches it again; throws
    // 37 when either step fails. Nothing calls it.
    void LxGetVolNameInfo(uint16_t index, const char* name);
    // Host clean-up after a detach: the partition's stale /proc/scsi/scsi entry on ESX, a rescan of every adapter
    // on ESX4.
    void ESX_RemoveEntries(uint16_t staticMask, uint16_t dynMask, uint16_t index);
    // On ESXi: rescans (5 tries at most, 2 seconds apart) until the drop box's volume folder is gone.
    void CleanMountedPartition();

    // ---- mounting staging partitions (mount_partition.cpp)

    // The mount point of a label, with a trailing slash: the folder it is mounted on while mounted, else
    // "/tmp/<label>/" ("/vmfs/volumes/<label>/" on ESXi). Always true. `out` of the second form must hold 1024
    // bytes (DynMountPoint).
    bool getPartDrive(std::string label, std::string* out);
    bool getDynPartDrive(const char* label, char* out);
    // Finds the partition's disk by its label and mounts it on a fresh folder of root's (static partitions
    // read-only, the drop box read-write; never set-user-ID, device or executable files). The masks name the
    // partition the controller attached (0: not said). A partition this object still holds mounted (its detach
    // held back) is not mounted again: that mount is used (standingMountOf). False when the disk is not found or
    // every mount try fails.
    bool mountStatPartition(std::string label, uint16_t staticMask = 0);
    bool mountDynPartition(uint16_t dynMask = 0);
    // Unmounts the partition (a busy unmount tried again, as trako::UnmountAll does; once only after a round it
    // stayed busy through, StagingMount::stayedBusy), removes its folder (once no longer mounted) and every
    // "/dev/seckovupd-" link. False when the OS detection fails or the partition stays mounted.
    bool unmountStatPartition(std::string label);
    bool unmountDynPartition();
    // The unmount of this object's mount of `label` (which must stand in m_mounts) for the two above.
    bool unmountOwn(const std::string& label);
    // The device node whose FAT volume carries the label; empty after 60 search passes without one.
    std::string getDevicePath(std::string& label);
    // Whether the SCSI generic driver is loaded. Nothing calls it.
    bool isSGDriverLoaded();
    // The folder the partition of `label` is mounted on by this object (no trailing slash); empty when none.
    std::string mountFolderOf(const std::string& label) const;
    // Whether this object still holds `label` mounted for the partition of these masks, on the disk it mounted:
    // then that mount is the partition's. False when no mount of `label` stands (a remembered folder that is no
    // mount point any more is let go). A mount of `label` that stands for another partition, one not named, or a
    // disk that is gone throws 23, naming the folder: the partition asked for has no mount of its own, and
    // anything written for it would go to the other one.
    bool standingMountOf(const std::string& label, uint16_t staticMask, uint16_t dynMask);

    // ---- other

    // Resets the controller when the object is destroyed. Nothing calls it.
    void setRestart() { m_bRestart = 1; }
    // The two bytes of v exchanged: reads the big-endian 16-bit fields of responses.
    static uint16_t swapBytes(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

    // ---- state (every operation of the library works on it)

    sessionHandle m_session{};
    std::vector<cfgEntry> m_cfgList;     // the copy list, in insertion order
    int32_t m_bCopyStarted = 0;          // a copy list is open
    eTrakoErrorCode m_errorCode = 0;
    int32_t m_kobalType = 4;             // 0 none or unusable, 1-3; 4 until the controller was asked
    int32_t m_nextSeqNum = 1;            // sequence number of the next copy-list entry
    std::string m_mountedDevice;         // device link of the partition mounted last (the drop box's label
                                         // right after it was created)
    int32_t m_osType = -1;               // OS type (host_os.h); -1 before detection or when not root
    int32_t m_bRestart = 0;              // reset the controller at destruction
    int32_t m_bCompIdRead = 0;           // the component ID was read since the copy list was opened
    std::string m_compId;                // the package's component ID
    uint32_t m_maxPayloadSize = 0;       // byte limit of a staged payload
    bool m_bFreshInstall = false;        // no earlier package copy exists in the staging storage
    bool m_bHalWasRunning = false;       // the hal daemon ran when the object was built
    bool m_bReady = false;               // the library is usable
    bool m_bStartedUp = false;           // built by the start-up constructor: the destructor shuts down
    // The mounts this object made, by label, each kept until it is unmounted (a label is never mounted twice).
    // Their folders are made fresh for each mount (unguessable names); only these are ever unmounted or removed,
    // besides the left-overs DetachAll finds.
    std::map<std::string, StagingMount> m_mounts;
};

// Keeps an interrupt from cutting a staging operation short: SIGINT at its default action is ignored for the rest
// of the process; a handler the host program installed (one that records the interrupt and acts on it later) and
// an inherited "ignore" are left as they are.
class CSignalHandler {
public:
    CSignalHandler() {}
    ~CSignalHandler() {}
    bool setupSignalHandlers();
};

// The drop box's mount point as callers of getDynPartDrive keep it.
extern char DynMountPoint[1024];

// Runs a fixed shell command and returns the start (512 bytes at most) of its standard output; empty when it
// could not be run.
std::string executeCmd(const std::string& command);
// Flushes the file systems' buffers before a detach; always 0.
int syncAll(std::string mountPoint);

// The text read as a hexadecimal number with a string stream; 0 when it holds none. Nothing calls it.
int Ascii2Hex(const std::string& text);

template <typename Result, typename Body>
Result secureKobal::runOperation(Result failureValue, const TrakoOperationLines& lines, Body&& body,
                                 std::source_location where) {
    const auto logFailed = [&] {
        if (!lines.failed.empty()) logKobalMsg(where.file_name(), where.line(), std::string(lines.failed));
    };
    try {
        return body();
    } catch (unsigned char number) {
        storeErrorInfo(number);
        logFailed();
        for (const eTrakoErrorCode passed : lines.passedOn) {
            if (passed != 0 && number == passed) throw;
        }
        return failureValue;
    } catch (...) {
        logFailed();
        logKobalMsg(where.file_name(), where.line(), std::string(lines.internalError));
        storeErrorInfo(TRAKO_INTERNALERROR);
        return failureValue;
    }
}
