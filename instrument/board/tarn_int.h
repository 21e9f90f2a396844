// Private to the instrument boards: what the serial light-level controllers need of the Tarn
// register layer (whether it is open, and the level last sent, kept as its light value).
#pragma once

bool tarn_hw_initialised();
void tarn_hw_note_llc(int level);
