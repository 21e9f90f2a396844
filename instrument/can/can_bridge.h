// Entry points of the CANopen bridge library, linked by import, and the records it fills. The
// library reaches the instrument's CAN network through an Ethernet bridge; every entry point
// answers 1 for success or one of the CAN_RESULT_ codes below (can_err_to_error maps them).
#pragma once

#include <cstddef>
#include <cstdint>

// Library results. Anything else a library answers is unknown to us and mapped as such.
inline constexpr int CAN_RESULT_OK = 1;
inline constexpr int CAN_RESULT_ERROR = -1;
inline constexpr int CAN_RESULT_NOT_CONNECTED = -2;
inline constexpr int CAN_RESULT_TIMEOUT = -3;
inline constexpr int CAN_RESULT_TCP_ERROR = -4;
inline constexpr int CAN_RESULT_BUFFER_TOO_SMALL = -5;
inline constexpr int CAN_RESULT_NO_PDO = -6;

// Answers of the node and bridge queries that mean "all is well".
inline constexpr std::uint8_t CAN_NODE_PRESENT = 2;      // CAN_EnumerateNodes byte of a node
inline constexpr std::uint8_t CAN_NODE_FOUND = 2;        // CAN_FindNode status
inline constexpr std::uint8_t CAN_NODE_OPERATIONAL = 2;  // CAN_GetNodeState state

inline constexpr int CAN_BRIDGE_TABLE_SIZE = 127;  // entries of the CAN_EnumerateBridges table
inline constexpr int CAN_NODE_TABLE_SIZE = 128;    // bytes of the CAN_EnumerateNodes table
// can_sdo_status_t::result of a completed transfer.
inline constexpr std::uint32_t CAN_SDO_RESULT_DONE = 1;

// One bridge found on the network: its IPv4 address then its MAC address, as the bridge sends
// them (network order).
struct can_bridge_entry_t {
  std::uint8_t ipAddress[4];
  std::uint8_t macAddress[6];
};
static_assert(sizeof(can_bridge_entry_t) == 10 && offsetof(can_bridge_entry_t, macAddress) == 4);

// What an SDO transfer ended with. The first word is the library's own and is not read.
struct can_sdo_status_t {
  std::uint32_t reserved;
  std::uint32_t result;     // CAN_SDO_RESULT_DONE, or the transfer was aborted
  std::uint32_t abortCode;  // the CANopen abort code of an aborted transfer
};
static_assert(sizeof(can_sdo_status_t) == 12 && offsetof(can_sdo_status_t, abortCode) == 8);

// One process data object. The COB-ID's low 7 bits are the node id, bits 7-10 the function
// code (3 TPDO1 = 0x180 + node, 5 TPDO2 = 0x280 + node). The two middle words belong to the
// library; we pass them on without reading them.
struct can_pdo_t {
  std::uint32_t cobId;
  std::uint32_t word1;
  std::uint32_t word2;
  std::uint8_t data[8];
};
static_assert(sizeof(can_pdo_t) == 20 && offsetof(can_pdo_t, data) == 12);

extern "C" {

// Called on the library's own thread: the number of PDOs waiting to be taken with CAN_GetPDO,
// and non-zero when PDOs were lost because too many were waiting.
typedef void (*can_pdo_handler_t)(int count, int overrun);
// Called on the library's own thread for each EMCY message: two words, twelve bytes, a byte.
typedef void (*can_emcy_handler_t)(int a, int b, const std::uint8_t* bytes12, std::uint8_t c);

// Fills up to capacity entries; answers how many (0 none) or -1 on failure.
int CAN_EnumerateBridges(can_bridge_entry_t* table, int capacity);
// ipAddress holds the four address bytes as CAN_EnumerateBridges listed them, in memory order.
int CAN_Connect(std::uint32_t ipAddress);
int CAN_Disconnect(void);
int CAN_GetFirmwareVersion(std::uint8_t* major, std::uint8_t* minor);
int CAN_GetBridgeConfiguration(std::uint8_t* nodeId, int* bitRate);
// Takes effect at the next connect.
int CAN_SetBridgeConfiguration(std::uint8_t nodeId, int bitRate);
// Non-zero *error: a bridge error is pending.
int CAN_GetLastBridgeError(int* error);
// Clears the bridge and drops the connection.
int CAN_ResetBridge(void);
// CAN_NODE_TABLE_SIZE bytes, one per node id.
int CAN_EnumerateNodes(std::uint8_t* nodes);
int CAN_FindNode(std::uint8_t nodeId, std::uint8_t* status);
int CAN_GetNodeState(std::uint8_t nodeId, std::uint8_t* state);
int CAN_SDORead(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subIndex, void* buffer,
                int byteCount, can_sdo_status_t* status);
int CAN_SDOWrite(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subIndex,
                 const void* buffer, int byteCount, can_sdo_status_t* status);
// pdo holds only the COB-ID; PDOs with that COB-ID are then delivered to the PDO handler.
int CAN_RegisterPDO(const can_pdo_t* pdo);
// Takes one waiting PDO.
int CAN_GetPDO(can_pdo_t* pdo);
int CAN_UnregisterPDOs(void);
// Two nulls stop the delivery.
int CAN_RegisterEvents(can_pdo_handler_t pdoHandler, can_emcy_handler_t emcyHandler);

}  // extern "C"
