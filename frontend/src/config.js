var config = {
    MAX_WIDTH: 580,
    MAX_HEIGHT: 623
};
