// The launcher's custom settings text: keys each directly followed by a signed decimal
// number, found anywhere in the text (the first occurrence counts), and the blend of a
// launcher brightness or contrast with the data source's current one.
#pragma once

#include <optional>

struct CustomSettings {
  int autoColorDetect = 0;          // "AutoColorDetect="
  std::optional<int> bdr;           // "BDR=": bit-depth reduction 0 to 4
  std::optional<int> colorDropout;  // "ColorDropout="
  int despeckle = 0;                // "Despeckle="
  int autoCrop = 0;                 // "AutoCrop="
  int autoDeskew = 0;               // "AutoDeskew="
  int blankPageRemoval = 0;         // "BlankPageRemoval="
  int edgeCleanup = 0;              // "EdgeCleanup="
  int rotateImage = 0;              // "RotateImage="
  std::optional<int> flipBackSide;  // "FlipBackSide="
};

// Reads the text (null: an empty text). A key that is absent, or whose number cannot be
// read, keeps its default (or stays unset).
CustomSettings ParseCustomSettings(const char* text);

// A launcher value p (0 to 100) blended with the source's current value q (-1000 to 1000).
int BlendLevel(int p, int q);
