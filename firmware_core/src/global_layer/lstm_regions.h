#ifndef LSTM_REGIONS_H
#define LSTM_REGIONS_H

// The local regions both LSTM layers place the same way: the exponential
// tables, the step input and hidden buffers, the cell state, the weights
// and the biases. Regions 11 to 18 are each layer's own (gate buffers and
// work areas); nineteen in all, one after another from lane offset 0.
enum lstm_region {
    R_EXP_COEFF,
    R_EXP_TABLE,
    R_X0,
    R_X1,
    R_H0,
    R_H1,
    R_CELL,
    R_W_IN,
    R_W_REC,
    R_B_IN,
    R_B_REC,
    R_COUNT = 19
};

#endif
