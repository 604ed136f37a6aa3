#pragma once
// The administrator's token of the table servers these tests start.

inline constexpr const char* kApiToken = "token-de-prueba-con-veinticuatro-caracteres";
